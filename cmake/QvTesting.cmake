if(QV_BUILD_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()

# The commands of tests that are not programs of this build (scripts run by
# an interpreter) get the launcher that CTest puts before the programs'
# tests, CMAKE_CROSSCOMPILING_EMULATOR: bench/suite_cpu.sh sets it to count
# each test's CPU with the servers it starts. Empty otherwise.
set(QV_TEST_LAUNCHER ${CMAKE_CROSSCOMPILING_EMULATOR})

# qv_link_tessel(<target>): link libtessel into a program so that it stays
# among the needed libraries ahead of the C++ runtime even when the program
# calls nothing of it yet: its throw hook must be found first.
function(qv_link_tessel target)
  target_link_options(${target} PRIVATE -Wl,--no-as-needed)
  target_link_libraries(${target} PRIVATE tessel)
endfunction()

# Test units are mostly template instantiations of the test framework and
# JSON: optimising them took two thirds of their compile time and bought the
# suite nothing, and even -Og's passes took a sixth of a unit's CPU more
# than none (the suite's time goes to the code under test, its peers and
# its daemons). Line tables are kept for the stack traces of failures; the
# code under test keeps the build type's flags. -fpch-preprocess lets
# ccache's preprocessor mode cache the units that use the shared header.
set(QV_TEST_COMPILE_OPTIONS -O0 -g1 -fpch-preprocess)

# _qv_test_debug_level(<target>): the test target keeps the debug level of
# QV_TEST_COMPILE_OPTIONS alone (see QV_LINE_TABLES_OPTION).
function(_qv_test_debug_level target)
  get_target_property(options ${target} COMPILE_OPTIONS)
  if(options)
    list(REMOVE_ITEM options "${QV_LINE_TABLES_OPTION}")
    set_target_properties(${target} PROPERTIES COMPILE_OPTIONS "${options}")
  endif()
endfunction()

# The test framework, JSON and the standard headers most tests include are
# compiled once into a header that every test program reuses: parsing them
# again took most of each test unit's compile time.
if(QV_BUILD_TESTS AND NOT TARGET qv_test_pch)
  add_library(qv_test_pch OBJECT ${PROJECT_SOURCE_DIR}/libtessel/tests/support/PrecompiledTest.cpp)
  target_link_libraries(qv_test_pch PRIVATE GTest::gtest)
  target_compile_options(qv_test_pch PRIVATE ${QV_TEST_COMPILE_OPTIONS})
  _qv_test_debug_level(qv_test_pch)
  target_precompile_headers(qv_test_pch PRIVATE
    <gtest/gtest.h> <nlohmann/json.hpp>
    <algorithm> <atomic> <chrono> <cstring> <filesystem> <fstream> <functional> <map> <memory>
    <mutex> <set> <sstream> <stdexcept> <string> <thread> <vector>)
endif()

# The library's caches are released at the end of every test program's run
# (LibraryCleanup.cpp); compiled once for all of them.
if(QV_BUILD_TESTS AND NOT TARGET qv_test_cleanup)
  add_library(qv_test_cleanup OBJECT ${PROJECT_SOURCE_DIR}/libtessel/tests/support/LibraryCleanup.cpp)
  target_link_libraries(qv_test_cleanup PRIVATE tessel GTest::gtest)
  target_compile_options(qv_test_cleanup PRIVATE ${QV_TEST_COMPILE_OPTIONS})
  _qv_test_debug_level(qv_test_cleanup)
endif()

# qv_add_gtests(<prefix> <dir> <libs...> [ALONE <name>...] [RECURSE]): one
# test program for the folder <dir>, made of all its "*_test.cpp" files (with
# RECURSE those of its subfolders too, which mirror the code's), named
# "<prefix>_tests" (folder "tests") or "<prefix>_<folder>_tests"; CTest
# still knows every case by its own name. A file whose cases change
# process-wide state for good (a global test environment, a switch that
# cannot be turned off) is named after ALONE and gets a program of its own,
# "<prefix>_<name>". Every test runs with its own temporary directory in
# TEST_TMPDIR. Settings for the cases of one file go to the program that
# holds it: see qv_test_target().
function(qv_add_gtests prefix dir)
  if(NOT QV_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "RECURSE" "" "ALONE" ${ARGN})
  if(ARG_RECURSE)
    file(GLOB_RECURSE test_sources CONFIGURE_DEPENDS ${dir}/*_test.cpp)
  else()
    file(GLOB test_sources CONFIGURE_DEPENDS ${dir}/*_test.cpp)
  endif()
  get_filename_component(folder ${dir} NAME)
  # A folder nested below the shared data folder is named by its path there
  # ("agent/handlers": "<prefix>_agent_handlers_tests").
  if(QV_TEST_DATA_DIR)
    file(RELATIVE_PATH below ${QV_TEST_DATA_DIR} ${dir})
    if(below MATCHES "^[^.].*/")
      string(REPLACE "/" "_" folder ${below})
    endif()
  endif()
  if(folder STREQUAL "tests")
    set(folder_target ${prefix}_tests)
  else()
    set(folder_target ${prefix}_${folder}_tests)
  endif()
  set(shared_sources)
  foreach(src ${test_sources})
    get_filename_component(name ${src} NAME_WE)
    if(name IN_LIST ARG_ALONE)
      _qv_add_test_program(${prefix}_${name} ${dir} "${ARG_UNPARSED_ARGUMENTS}" ${src})
      set_property(GLOBAL PROPERTY QV_TEST_TARGET_${prefix}_${name} ${prefix}_${name})
    else()
      list(APPEND shared_sources ${src})
      set_property(GLOBAL PROPERTY QV_TEST_TARGET_${prefix}_${name} ${folder_target})
    endif()
  endforeach()
  if(shared_sources)
    _qv_add_test_program(${folder_target} ${dir} "${ARG_UNPARSED_ARGUMENTS}" ${shared_sources})
  endif()
endfunction()

# qv_test_target(<var> <prefix>_<name>): the test program that holds the
# test file <name>.cpp of qv_add_gtests(<prefix> ...), or "" if there is none.
function(qv_test_target var name)
  get_property(t GLOBAL PROPERTY QV_TEST_TARGET_${name})
  set(${var} "${t}" PARENT_SCOPE)
endfunction()

# QV_UNITY_TESTS compiles the test files of a folder several to a unit
# (QV_UNITY_TEST_BATCH, default 32): every unit pays 2-3 s of CPU to load the
# shared header and as much again to generate the code of the test
# framework's, JSON's and the standard library's templates it uses, which at
# -O0 are nine tenths of a unit's functions and mostly the same in every
# unit. Four units of eight of the objects' tests cost 77 s of CPU, one
# unit of those 32 files 51 s (2 GB at most, against 1 GB for eight); six
# files cost 63 s apart and 26 s together. A smaller batch rebuilds less
# after an edit of one test file: set QV_UNITY_TEST_BATCH for a tree of your
# own. A test file whose helpers, fixtures or using-directives could meet
# another file's in one unit keeps them in a namespace named after the file
# ("namespace foo_test {" after the includes, closed at the end). A file
# named in QV_TESTS_APART is compiled on its own.
option(QV_UNITY_TESTS "Compile the test files of a folder several to a unit" ON)
set(QV_UNITY_TEST_BATCH 32 CACHE STRING "Test files per unit of QV_UNITY_TESTS (0: one unit per program)")
# A unit of 32 test files takes up to 2 GB while it compiles, twice what one
# of eight did: `make` runs as many jobs as there are cores, and on a host
# with less than 2.5 GB per core the test units alone could exhaust it. Ninja
# runs no more of them at once than the memory holds.
cmake_host_system_information(RESULT _qv_memory_mb QUERY TOTAL_PHYSICAL_MEMORY)
math(EXPR _qv_test_unit_jobs "${_qv_memory_mb} / 2560")
if(_qv_test_unit_jobs LESS 1)
  set(_qv_test_unit_jobs 1)
endif()
set_property(GLOBAL APPEND PROPERTY JOB_POOLS qv_test_units=${_qv_test_unit_jobs})
set(QV_TESTS_APART)

function(_qv_add_test_program target dir libs)
  add_executable(${target} ${ARGN})
  target_precompile_headers(${target} REUSE_FROM qv_test_pch)
  set_target_properties(${target} PROPERTIES JOB_POOL_COMPILE qv_test_units)
  if(QV_UNITY_TESTS)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${QV_UNITY_TEST_BATCH})
    # GCC takes the included test files for headers and warns about every
    # test of a fixture in an anonymous namespace; in a unit of its own
    # such a fixture is what keeps it out of the other files' way.
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
    foreach(src ${ARGN})
      get_filename_component(name ${src} NAME)
      if(name IN_LIST QV_TESTS_APART)
        set_source_files_properties(${src} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
      endif()
    endforeach()
  endif()
  # The shared header is built as position-independent library code; a
  # header built with other code-model flags is silently not used.
  set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
  target_compile_options(${target} PRIVATE -fPIC ${QV_TEST_COMPILE_OPTIONS})
  _qv_test_debug_level(${target})
  target_link_options(${target} PRIVATE -Wl,--no-as-needed)
  target_link_libraries(${target} PRIVATE qv_test_cleanup ${libs} GTest::gtest GTest::gtest_main Threads::Threads)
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
  set_property(GLOBAL APPEND PROPERTY QV_GTEST_PROGRAMS ${target})
endfunction()

# qv_tests_require(<target> <fixture-or-lock> <property> [MATCH <regex>]):
# the discovered cases of the test program <target> (those whose names match
# <regex>, all when none is given) get <property> (FIXTURES_REQUIRED,
# RESOURCE_LOCK) <fixture-or-lock>, beside the values the case has.
# Cases are discovered at build time, so this is done by a CTest include file
# that runs after discovery. Several calls for one program and value add
# their patterns.
function(qv_tests_require target value property)
  cmake_parse_arguments(ARG "" "MATCH" "" ${ARGN})
  set(key QV_TESTS_REQUIRE_${property}_${value})
  get_target_property(matches ${target} ${key})
  if(NOT matches)
    set(matches)
  endif()
  if(ARG_MATCH STREQUAL "")
    set(matches ".")
  elseif(NOT "${ARG_MATCH}" IN_LIST matches)
    list(APPEND matches "${ARG_MATCH}")
  endif()
  set_target_properties(${target} PROPERTIES ${key} "${matches}")
  list(JOIN matches "|" regex)
  set(_include ${CMAKE_CURRENT_BINARY_DIR}/${target}_${property}_${value}.cmake)
  file(WRITE ${_include}
    "foreach(_t IN LISTS ${target}_TESTS)\n"
    "  if(_t MATCHES \"${regex}\")\n"
    "    set_tests_properties(\"\${_t}\" PROPERTIES ${property} ${value})\n"
    "  endif()\n"
    "endforeach()\n")
  get_directory_property(includes TEST_INCLUDE_FILES)
  if(NOT _include IN_LIST includes)
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${_include})
  endif()
endfunction()

# The heavy cases (a browser, or several panels and their daemons, per case)
# need a few cores while they work. CTest gives a case of several
# PROCESSORS a start only when that many slots are free at once, which
# the many one-slot cases around it hardly ever leave: on a small host the
# heavy cases used to wait for the end of the run and then ran nearly
# alone. So they run in a few chains instead, one RESOURCE_LOCK each, at
# one weight: when a chain's case ends, the slots it frees go to the
# chain's next case, as long as CTest's order puts that case before every
# one-slot case still waiting. The order goes by depth of dependency
# first (what a fixture's cleanup waits for comes before the cleanup's
# level, and every case is waited for by the suite's host check) and by
# COST within a depth, so the heavy cases are what the cleanup
# `heavy_cases_done` waits for, and weigh the most. The chains hold about
# half of the suite's slots (at least one chain), the other cases keep
# the rest. QV_TEST_JOBS is the `-j` of `make test` (the Makefile passes
# it); configured by hand it is worked out the same way from `nproc`.
if(NOT QV_TEST_JOBS)
  execute_process(COMMAND nproc OUTPUT_VARIABLE _qv_nproc OUTPUT_STRIP_TRAILING_WHITESPACE)
  math(EXPR QV_TEST_JOBS "${_qv_nproc} * 2")
  if(QV_TEST_JOBS LESS 6)
    set(QV_TEST_JOBS 6)
  endif()
endif()
math(EXPR QV_HEAVY_PROCESSORS "${QV_TEST_JOBS} / 2")
if(QV_HEAVY_PROCESSORS GREATER 4)
  set(QV_HEAVY_PROCESSORS 4)
endif()
math(EXPR QV_HEAVY_CHAINS "(${QV_TEST_JOBS} + 2 * ${QV_HEAVY_PROCESSORS} - 1) / (2 * ${QV_HEAVY_PROCESSORS})")
if(QV_HEAVY_CHAINS LESS 1)
  set(QV_HEAVY_CHAINS 1)
endif()

# qv_heavy_tests(TESTS <name>...) for cases added by name in this
# directory, qv_heavy_tests(TARGET <target> MATCH <regex>) for discovered
# ones (those whose names match <regex>): their weight, their chain, their
# place in the order. The properties join the cases' own fixtures and
# locks.
function(qv_heavy_tests)
  if(NOT QV_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "TARGET;MATCH" "TESTS" ${ARGN})
  get_property(done_added GLOBAL PROPERTY QV_HEAVY_DONE_ADDED)
  if(NOT done_added)
    # Checks nothing: it only gives the heavy cases their place in the order.
    add_test(NAME heavy_cases_done COMMAND ${CMAKE_COMMAND} -E true)
    set_tests_properties(heavy_cases_done PROPERTIES FIXTURES_CLEANUP qv_heavy)
    set_property(GLOBAL PROPERTY QV_HEAVY_DONE_ADDED ON)
  endif()
  get_property(next GLOBAL PROPERTY QV_HEAVY_NEXT)
  if(NOT next)
    set(next 0)
  endif()
  foreach(t IN LISTS ARG_TESTS)
    math(EXPR chain "${next} % ${QV_HEAVY_CHAINS}")
    math(EXPR next "${next} + 1")
    set_tests_properties(${t} PROPERTIES PROCESSORS ${QV_HEAVY_PROCESSORS} COST 60)
    set_property(TEST ${t} APPEND PROPERTY RESOURCE_LOCK qv_heavy_${chain})
    set_property(TEST ${t} APPEND PROPERTY FIXTURES_REQUIRED qv_heavy)
  endforeach()
  set_property(GLOBAL PROPERTY QV_HEAVY_NEXT ${next})
  if(NOT ARG_TARGET)
    return()
  endif()
  # CTest's set_tests_properties adds a list property's values to the
  # case's own ones.
  set(_include ${CMAKE_CURRENT_BINARY_DIR}/${ARG_TARGET}_heavy.cmake)
  file(WRITE ${_include}
    "if(NOT DEFINED _qv_heavy_next)\n"
    "  set(_qv_heavy_next ${next})\n"
    "endif()\n"
    "foreach(_t IN LISTS ${ARG_TARGET}_TESTS)\n"
    "  if(_t MATCHES \"${ARG_MATCH}\")\n"
    "    math(EXPR _chain \"\${_qv_heavy_next} % ${QV_HEAVY_CHAINS}\")\n"
    "    math(EXPR _qv_heavy_next \"\${_qv_heavy_next} + 1\")\n"
    "    set_tests_properties(\"\${_t}\" PROPERTIES PROCESSORS ${QV_HEAVY_PROCESSORS} COST 60\n"
    "      RESOURCE_LOCK qv_heavy_\${_chain} FIXTURES_REQUIRED qv_heavy)\n"
    "  endif()\n"
    "endforeach()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${_include})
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
  qv_tests_require(${target} mariadb FIXTURES_REQUIRED MATCH "${ARG_MATCH}")
endfunction()
