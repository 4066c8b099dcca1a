# The agent benchmark runs the real program (panel and agent) with the Lua
# main script of the source tree, and the test agent peer as the bare client
# over TLS; its certificates come from the tests' CA helper.
if(TARGET agent_bench)
  find_package(GTest REQUIRED)
  if(NOT TARGET qv_agent_peer)
    add_executable(qv_agent_peer ${PROJECT_SOURCE_DIR}/quintovale/tests/peers/agent_peer.cpp)
    target_link_libraries(qv_agent_peer PRIVATE tessel)
  endif()
  target_link_libraries(agent_bench PRIVATE GTest::gtest)
  target_compile_definitions(agent_bench PRIVATE
    QUINTOVALE_BIN="$<TARGET_FILE:quintovale>"
    AGENT_PEER="$<TARGET_FILE:qv_agent_peer>"
    QV_LUA_SCRIPT="${QV_LUA_SCRIPT}"
    QV_DB_DRIVER_BUILD_DIR="${QV_DB_DRIVER_BUILD_DIR}")
  target_include_directories(agent_bench PRIVATE ${PROJECT_SOURCE_DIR}/quintovale/src)
  add_dependencies(agent_bench quintovale db_sqlite qv_agent_peer)
endif()
