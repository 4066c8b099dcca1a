# A private MariaDB server for the database tests: started once per ctest run
# by a fixture test, shared by every test that needs it, stopped and removed
# at the end (mariadb/mariadb_fixture.py). Each test works in databases of
# its own, so the tests can run in parallel against the one server.
#
# The tests that need it: every case of the Maria*_test files (suites named
# "MariaDb..."), and the cases named "...MariaDB..." of the database tests
# (Db*, Sql*, NestedSet*, TableQuery*) that run the same tables on SQLite and
# MariaDB.
if(QV_BUILD_TESTS)
  find_package(Python3 COMPONENTS Interpreter REQUIRED)
  # Global: the programs' tests use the same server (qv_use_mariadb).
  set(QV_MARIADB_STATE_FILE ${CMAKE_BINARY_DIR}/mariadb-fixture.env CACHE INTERNAL "")
  set(_fixture_script ${CMAKE_CURRENT_SOURCE_DIR}/mariadb/mariadb_fixture.py)

  add_test(NAME mariadb_server_start COMMAND ${QV_TEST_LAUNCHER} ${Python3_EXECUTABLE} ${_fixture_script} start ${QV_MARIADB_STATE_FILE})
  set_tests_properties(mariadb_server_start PROPERTIES FIXTURES_SETUP mariadb TIMEOUT 120)
  add_test(NAME mariadb_server_stop COMMAND ${QV_TEST_LAUNCHER} ${Python3_EXECUTABLE} ${_fixture_script} stop ${QV_MARIADB_STATE_FILE})
  set_tests_properties(mariadb_server_stop PROPERTIES FIXTURES_CLEANUP mariadb TIMEOUT 120)

  file(GLOB _db_test_sources CONFIGURE_DEPENDS
    ${CMAKE_CURRENT_SOURCE_DIR}/Maria*_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/Db*_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/Sql*_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/NestedSet*_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/TableQuery*_test.cpp)
  foreach(src ${_db_test_sources})
    get_filename_component(name ${src} NAME_WE)
    qv_test_target(target tessel_${name})
    if(NOT target)
      continue()
    endif()
    target_compile_definitions(${target} PRIVATE QV_MARIADB_STATE_FILE="${QV_MARIADB_STATE_FILE}")
    # The test server's databases are made with the client library itself.
    target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/mariadb ${QV_MARIADB_INCLUDE_DIR})
    target_link_libraries(${target} PRIVATE ${QV_MARIADB_LIBRARY})
    add_dependencies(${target} db_mysql db_sqlite)
    if(NOT name MATCHES "^(Db|Sql)")
      # db.cmake gives these to the Db*/Sql* tests.
      target_compile_definitions(${target} PRIVATE QV_DB_DRIVER_BUILD_DIR="${QV_DB_DRIVER_BUILD_DIR}")
      target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/libtessel/src)
    endif()
    if(name MATCHES "^Maria")
      # The driver's pieces that need no server are tested directly.
      target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/libtessel/src/DB/drivers/mysql/mysql_support.cc)
      target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/libtessel/src/DB/drivers/mysql)
      # A second server of the same kind, for the driver's host list.
      target_compile_definitions(${target} PRIVATE QV_MARIADB_FIXTURE_SCRIPT="${_fixture_script}"
                                 QV_PYTHON="${Python3_EXECUTABLE}")
      # The driver's own test suites are all named "MariaDb...".
      qv_tests_require(${target} mariadb FIXTURES_REQUIRED MATCH "MariaDb")
    else()
      qv_tests_require(${target} mariadb FIXTURES_REQUIRED MATCH "MariaDB")
    endif()
  endforeach()
endif()
