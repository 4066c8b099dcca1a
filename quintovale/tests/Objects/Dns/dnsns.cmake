# Name servers and DNS templates are stored on both database backends.
foreach(_qv_dnsnstest qv_DnsServer_test qv_DnsTemplate_test qv_DnsTemplateSave_test)
  qv_test_target(_t ${_qv_dnsnstest})
  if(_t)
    qv_use_mariadb(${_t} MATCH "MariaDB")
  endif()
endforeach()
