# The agent's tests run the program with the Lua main script of the source
# tree and, for the "policy" service, the real policy daemon.
if(TARGET qv_Agent_test)
  target_compile_definitions(qv_Agent_test PRIVATE
    QV_POLICYD="$<TARGET_FILE:qvpolicyd>"
    QV_LUA_SCRIPT="${QV_LUA_SCRIPT}")
  add_dependencies(qv_Agent_test qvpolicyd)
endif()
if(TARGET qv_AgentParts_test)
  target_compile_definitions(qv_AgentParts_test PRIVATE QV_LUA_SCRIPT="${QV_LUA_SCRIPT}")
endif()
