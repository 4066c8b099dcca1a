# DNSSEC keys, DKIM and TLSA records are stored on both database backends.
foreach(_qv_dnssectest qv_DnssecKey_test qv_Dkim_test qv_Dane_test)
  qv_test_target(_t ${_qv_dnssectest})
  if(_t)
    qv_use_mariadb(${_t} MATCH "MariaDB")
  endif()
endforeach()
