# The database benchmark runs the real agent (the quintovale program) with the
# Lua main script of the source tree against a private MariaDB started with
# the suite's fixture script, driven by the tests' stand-in panel.
if(TARGET db_create_bench)
  find_package(GTest REQUIRED)
  target_link_libraries(db_create_bench PRIVATE GTest::gtest)
  target_compile_definitions(db_create_bench PRIVATE
    QUINTOVALE_BIN="$<TARGET_FILE:quintovale>"
    QV_LUA_SCRIPT="${QV_LUA_SCRIPT}"
    QV_DB_DRIVER_BUILD_DIR="${QV_DB_DRIVER_BUILD_DIR}"
    QV_MARIADB_FIXTURE="${PROJECT_SOURCE_DIR}/libtessel/tests/mariadb/mariadb_fixture.py"
    QV_MARIADB_STATE_FILE="${CMAKE_CURRENT_BINARY_DIR}/db_create_bench-mariadb.env")
  target_include_directories(db_create_bench PRIVATE ${PROJECT_SOURCE_DIR}/quintovale/src
    ${PROJECT_SOURCE_DIR}/libtessel/tests/mariadb /usr/include/mariadb)
  add_dependencies(db_create_bench quintovale db_sqlite)
endif()
