# The agent's name-server and DKIM commands: the running agent with the
# Lua scripts of the source tree under the private root of Debian's named
# and OpenDKIM, started by the shared service helper; qvlua plays the
# scripts of a secondary's host.
foreach(_qv_dnsagent qv_DnsAgent_test qv_DkimAgent_test qv_DnsHandlers_test)
  qv_test_target(_t ${_qv_dnsagent})
  if(_t)
    target_compile_definitions(${_t} PRIVATE QV_LUA_SCRIPT="${QV_LUA_SCRIPT}" QVLUA_BIN="$<TARGET_FILE:qvlua>"
      QV_LUA_SOURCE_DIR="${CMAKE_CURRENT_SOURCE_DIR}/../lua")
    add_dependencies(${_t} qvlua)
  endif()
endforeach()
