# External secondaries, dynamic DNS logins and updates and their lists are
# stored on both database backends.
foreach(_qv_dnsexttest qv_ExtDnsServer_test qv_DynDns_test qv_ExtDnsServerLists_test)
  qv_test_target(_t ${_qv_dnsexttest})
  if(_t)
    qv_use_mariadb(${_t} MATCH "MariaDB")
  endif()
endforeach()
