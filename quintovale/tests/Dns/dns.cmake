# The DNS change journal, the zone data and the push with the name servers'
# answers are stored on both database backends.
foreach(_qv_dnstest qv_DnsLog_test qv_DnsLogPush_test qv_DnsLogZoneData_test qv_DnsLookup_test)
  qv_test_target(_t ${_qv_dnstest})
  if(_t)
    qv_use_mariadb(${_t} MATCH "MariaDB")
  endif()
endforeach()
# The push's documents are held to the members the agent's scripts declare.
qv_test_target(_t qv_DnsLogPush_test)
if(_t)
  target_compile_definitions(${_t} PRIVATE QVLUA_BIN="$<TARGET_FILE:qvlua>"
    QV_LUA_SOURCE_DIR="${CMAKE_CURRENT_SOURCE_DIR}/../lua")
  add_dependencies(${_t} qvlua)
endif()
