# A zone's records and the DNS side of its hosts are stored on both
# database backends.
foreach(_qv_rrtest qv_DnsRr_test qv_SubdomainDns_test)
  qv_test_target(_t ${_qv_rrtest})
  if(_t)
    qv_use_mariadb(${_t} MATCH "MariaDB")
  endif()
endforeach()
