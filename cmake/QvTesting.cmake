# qv_add_gtests(<prefix> <dir> <libs...>): one test executable per
# "*_test.cpp" file in <dir>, each registered with CTest case by case.
# Every test runs with its own temporary directory in TEST_TMPDIR.
if(QV_BUILD_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()

# qv_link_tessel(<target>): link libtessel into a program so that it stays
# among the needed libraries ahead of the C++ runtime even when the program
# calls nothing of it yet: its throw hook must be found first.
function(qv_link_tessel target)
  target_link_options(${target} PRIVATE -Wl,--no-as-needed)
  target_link_libraries(${target} PRIVATE tessel)
endfunction()

function(qv_add_gtests prefix dir)
  if(NOT QV_BUILD_TESTS)
    return()
  endif()
  file(GLOB test_sources CONFIGURE_DEPENDS ${dir}/*_test.cpp)
  foreach(src ${test_sources})
    get_filename_component(name ${src} NAME_WE)
    set(target ${prefix}_${name})
    add_executable(${target} ${src})
    target_link_options(${target} PRIVATE -Wl,--no-as-needed)
    target_link_libraries(${target} PRIVATE ${ARGN} GTest::gtest GTest::gtest_main Threads::Threads)
    target_compile_definitions(${target} PRIVATE
      QV_TEST_SOURCE_DIR="${dir}"
      QV_TEST_BINARY_DIR="${CMAKE_CURRENT_BINARY_DIR}")
    gtest_discover_tests(${target}
      DISCOVERY_TIMEOUT 60
      PROPERTIES TIMEOUT 300)
  endforeach()
endfunction()
