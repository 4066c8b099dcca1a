# The agent stand-in of the panel's tests (a real control-protocol client of
# the library), for every test that needs an agent logged in to a panel.
add_executable(qv_agent_peer ${CMAKE_CURRENT_SOURCE_DIR}/peers/agent_peer.cpp)
target_link_libraries(qv_agent_peer PRIVATE tessel)
if(TARGET qv_AgentLogin_test)
  add_dependencies(qv_AgentLogin_test qv_agent_peer)
  target_compile_definitions(qv_AgentLogin_test PRIVATE AGENT_PEER="$<TARGET_FILE:qv_agent_peer>")
endif()
# Servers, addresses and IP groups are stored on both database backends.
if(TARGET qv_ServerObjects_test)
  qv_use_mariadb(qv_ServerObjects_test MATCH "MariaDB")
endif()
# The panel's control-protocol services with agents, the command line and
# browsers around the running program.
if(TARGET qv_AgentServices_test)
  add_dependencies(qv_AgentServices_test qv_agent_peer)
  target_compile_definitions(qv_AgentServices_test PRIVATE AGENT_PEER="$<TARGET_FILE:qv_agent_peer>")
endif()
