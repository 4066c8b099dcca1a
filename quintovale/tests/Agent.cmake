# The agent's tests run the program with the Lua main script of the source
# tree and, for the "policy" service, the real policy daemon.
qv_test_target(_t qv_Agent_test)
if(_t)
  target_compile_definitions(${_t} PRIVATE
    QV_POLICYD="$<TARGET_FILE:qvpolicyd>"
    QV_LUA_SCRIPT="${QV_LUA_SCRIPT}")
  add_dependencies(${_t} qvpolicyd)
endif()
qv_test_target(_t qv_AgentParts_test)
if(_t)
  target_compile_definitions(${_t} PRIVATE QV_LUA_SCRIPT="${QV_LUA_SCRIPT}")
endif()
