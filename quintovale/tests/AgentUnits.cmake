# The agent's unit monitoring runs the program with the Lua main script of
# the source tree, against a private system bus.
if(TARGET qv_AgentUnits_test)
  target_compile_definitions(qv_AgentUnits_test PRIVATE QV_LUA_SCRIPT="${QV_LUA_SCRIPT}")
endif()
