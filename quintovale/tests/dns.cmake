# The DNS change journal, the zone data and the push with the name servers'
# answers are stored on both database backends.
foreach(_qv_dnstest qv_DnsLog_test qv_DnsLogPush_test qv_DnsLogZoneData_test qv_DnsLookup_test)
  qv_test_target(_t ${_qv_dnstest})
  if(_t)
    qv_use_mariadb(${_t} MATCH "MariaDB")
  endif()
endforeach()
