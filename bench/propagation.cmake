# The REST-to-Lua benchmark drives the REST road tests' fixture: the real
# program with its own agent and the Lua main script of the source tree; its
# client is libcurl on one kept connection.
if(TARGET propagation_bench)
  find_package(GTest REQUIRED)
  if(NOT TARGET qv_agent_peer)
    add_executable(qv_agent_peer ${PROJECT_SOURCE_DIR}/quintovale/tests/peers/agent_peer.cpp)
    target_link_libraries(qv_agent_peer PRIVATE tessel)
  endif()
  target_link_libraries(propagation_bench PRIVATE GTest::gtest CURL::libcurl)
  target_compile_definitions(propagation_bench PRIVATE
    QUINTOVALE_BIN="$<TARGET_FILE:quintovale>"
    AGENT_PEER="$<TARGET_FILE:qv_agent_peer>"
    QV_LUA_SCRIPT="${QV_LUA_SCRIPT}"
    QV_TEST_SOURCE_DIR="${PROJECT_SOURCE_DIR}/quintovale/tests"
    QV_DB_DRIVER_BUILD_DIR="${QV_DB_DRIVER_BUILD_DIR}"
    # SQLite only: the MariaDB helpers the fixture includes stay unused.
    QV_MARIADB_STATE_FILE="")
  target_include_directories(propagation_bench PRIVATE ${PROJECT_SOURCE_DIR}/quintovale/src
    ${PROJECT_SOURCE_DIR}/libtessel/tests/mariadb ${QV_MARIADB_INCLUDE_DIR})
  add_dependencies(propagation_bench quintovale db_sqlite db_mysql qv_agent_peer)
endif()
