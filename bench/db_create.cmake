# The database benchmark runs the real agent (the quintovale program) with the
# Lua main script of the source tree against a private MariaDB started with
# the suite's fixture script, driven by the tests' stand-in panel, and then
# the real panel with its agent through the REST road tests' fixture, whose
# client is libcurl on one kept connection.
if(TARGET db_create_bench)
  find_package(GTest REQUIRED)
  if(NOT TARGET qv_agent_peer)
    add_executable(qv_agent_peer ${PROJECT_SOURCE_DIR}/quintovale/tests/peers/agent_peer.cpp)
    target_link_libraries(qv_agent_peer PRIVATE tessel)
  endif()
  target_link_libraries(db_create_bench PRIVATE GTest::gtest CURL::libcurl)
  target_compile_definitions(db_create_bench PRIVATE
    QUINTOVALE_BIN="$<TARGET_FILE:quintovale>"
    AGENT_PEER="$<TARGET_FILE:qv_agent_peer>"
    QV_LUA_SCRIPT="${QV_LUA_SCRIPT}"
    QV_TEST_SOURCE_DIR="${PROJECT_SOURCE_DIR}/quintovale/tests"
    QV_DB_DRIVER_BUILD_DIR="${QV_DB_DRIVER_BUILD_DIR}"
    QV_MARIADB_FIXTURE="${PROJECT_SOURCE_DIR}/libtessel/tests/mariadb/mariadb_fixture.py"
    QV_MARIADB_STATE_FILE="${CMAKE_CURRENT_BINARY_DIR}/db_create_bench-mariadb.env")
  target_include_directories(db_create_bench PRIVATE ${PROJECT_SOURCE_DIR}/quintovale/src
    ${PROJECT_SOURCE_DIR}/libtessel/tests/mariadb /usr/include/mariadb)
  add_dependencies(db_create_bench quintovale db_sqlite qv_agent_peer)
endif()
