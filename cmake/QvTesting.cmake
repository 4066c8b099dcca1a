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

# Test units are mostly template instantiations of the test framework and
# JSON: optimising them took two thirds of their compile time and bought the
# suite nothing. Line tables are kept for the stack traces of failures; the
# code under test keeps the build type's flags.
set(QV_TEST_COMPILE_OPTIONS -Og -g1)

# The test framework, JSON and the standard headers most tests include are
# compiled once into a header that every test program reuses: parsing them
# again took most of each test unit's compile time.
if(QV_BUILD_TESTS AND NOT TARGET qv_test_pch)
  add_library(qv_test_pch OBJECT ${PROJECT_SOURCE_DIR}/libtessel/tests/support/PrecompiledTest.cpp)
  target_link_libraries(qv_test_pch PRIVATE GTest::gtest)
  target_compile_options(qv_test_pch PRIVATE ${QV_TEST_COMPILE_OPTIONS})
  target_precompile_headers(qv_test_pch PRIVATE
    <gtest/gtest.h> <nlohmann/json.hpp>
    <algorithm> <atomic> <chrono> <cstring> <filesystem> <fstream> <functional> <map> <memory>
    <mutex> <set> <sstream> <stdexcept> <string> <thread> <vector>)
endif()

function(qv_add_gtests prefix dir)
  if(NOT QV_BUILD_TESTS)
    return()
  endif()
  file(GLOB test_sources CONFIGURE_DEPENDS ${dir}/*_test.cpp)
  foreach(src ${test_sources})
    get_filename_component(name ${src} NAME_WE)
    set(target ${prefix}_${name})
    add_executable(${target} ${src} ${PROJECT_SOURCE_DIR}/libtessel/tests/support/LibraryCleanup.cpp)
    target_precompile_headers(${target} REUSE_FROM qv_test_pch)
    # The shared header is built as position-independent library code; a
    # header built with other code-model flags is silently not used.
    set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
    target_compile_options(${target} PRIVATE -fPIC ${QV_TEST_COMPILE_OPTIONS})
    target_link_options(${target} PRIVATE -Wl,--no-as-needed)
    target_link_libraries(${target} PRIVATE ${ARGN} GTest::gtest GTest::gtest_main Threads::Threads)
    # Every test folder shares libtessel's test support headers.
    target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/libtessel/tests)
    # A folder of tests may keep its shared fixtures and data one level up
    # (QV_TEST_DATA_DIR): they are found from there.
    set(data_dir ${dir})
    if(QV_TEST_DATA_DIR)
      set(data_dir ${QV_TEST_DATA_DIR})
      target_include_directories(${target} PRIVATE ${QV_TEST_DATA_DIR})
    endif()
    target_compile_definitions(${target} PRIVATE
      QV_TEST_SOURCE_DIR="${data_dir}"
      QV_TEST_BINARY_DIR="${CMAKE_CURRENT_BINARY_DIR}")
    gtest_discover_tests(${target}
      DISCOVERY_TIMEOUT 60
      PROPERTIES TIMEOUT 300)
  endforeach()
endfunction()

# qv_use_mariadb(<target> [MATCH <regex>]): the test executable <target> talks
# to the private MariaDB server that libtessel's tests start once per ctest
# run; its discovered cases (those matching <regex>, all when none is given)
# require that fixture. The test reads the server's address from the file
# named by QV_MARIADB_STATE_FILE (see libtessel/tests/mariadb/DbBackends.h).
function(qv_use_mariadb target)
  if(NOT QV_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "MATCH" "" ${ARGN})
  target_compile_definitions(${target} PRIVATE
    QV_MARIADB_STATE_FILE="${QV_MARIADB_STATE_FILE}"
    QV_DB_DRIVER_BUILD_DIR="${QV_DB_DRIVER_BUILD_DIR}")
  target_include_directories(${target} PRIVATE
    ${PROJECT_SOURCE_DIR}/libtessel/tests/mariadb ${QV_MARIADB_INCLUDE_DIR})
  target_link_libraries(${target} PRIVATE ${QV_MARIADB_LIBRARY})
  add_dependencies(${target} db_mysql db_sqlite)
  set(_include ${CMAKE_CURRENT_BINARY_DIR}/${target}_mariadb_fixture.cmake)
  file(WRITE ${_include}
    "foreach(_t IN LISTS ${target}_TESTS)\n"
    "  if(\"${ARG_MATCH}\" STREQUAL \"\" OR _t MATCHES \"${ARG_MATCH}\")\n"
    "    set_tests_properties(\"\${_t}\" PROPERTIES FIXTURES_REQUIRED mariadb)\n"
    "  endif()\n"
    "endforeach()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${_include})
endfunction()
