# The agent's unit monitoring runs the program with the Lua main script of
# the source tree, against a private system bus.
qv_test_target(_t qv_AgentUnits_test)
if(_t)
  target_compile_definitions(${_t} PRIVATE QV_LUA_SCRIPT="${QV_LUA_SCRIPT}")
endif()
