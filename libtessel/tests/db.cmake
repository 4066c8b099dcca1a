# Database tests: they load the driver modules from the build tree, and a few
# load modules built only for them (a module that lacks entry points, and the
# SQLite driver under another name, whose pools may hold several
# connections).
if(QV_BUILD_TESTS)
  set(QV_DB_TEST_DRIVER_DIR ${CMAKE_CURRENT_BINARY_DIR}/testdrivers)

  qv_add_db_driver(db_test_broken broken
    OUTPUT_DIRECTORY ${QV_DB_TEST_DRIVER_DIR}
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/db_broken_driver.cc)
  qv_add_db_driver(db_test_sqlitemulti sqlitemulti
    OUTPUT_DIRECTORY ${QV_DB_TEST_DRIVER_DIR}
    SOURCES ${PROJECT_SOURCE_DIR}/libtessel/src/DB/drivers/sqlite/db_sqlite.cc
    DEFINES QV_SQLITE_DRIVER_NAME="SQLite under test" QV_SQLITE_DRIVER_KEY="sqlitemulti"
    LIBRARIES SQLite::SQLite3)

  file(GLOB db_tests CONFIGURE_DEPENDS
    ${CMAKE_CURRENT_SOURCE_DIR}/Db*_test.cpp ${CMAKE_CURRENT_SOURCE_DIR}/Sql*_test.cpp)
  foreach(src ${db_tests})
    get_filename_component(name ${src} NAME_WE)
    qv_test_target(target tessel_${name})
    if(NOT target)
      continue()
    endif()
    target_compile_definitions(${target} PRIVATE
      QV_DB_DRIVER_BUILD_DIR="${QV_DB_DRIVER_BUILD_DIR}"
      QV_DB_TEST_DRIVER_DIR="${QV_DB_TEST_DRIVER_DIR}")
    # The translator's internals (parser, node writer) are tested directly.
    target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/libtessel/src)
    # Expected values come from SQLite itself (its version, raw handles).
    target_link_libraries(${target} PRIVATE SQLite::SQLite3)
    add_dependencies(${target} db_sqlite db_test_broken db_test_sqlitemulti)
  endforeach()
endif()
