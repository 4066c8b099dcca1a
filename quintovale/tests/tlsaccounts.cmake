# Certificate providers and TLS accounts with their module runs and REST
# resources are stored on both database backends.
foreach(_qv_tlsaccttest qv_TlsProvider_test qv_TlsAccount_test qv_TlsAccountsRest_test)
  qv_test_target(_t ${_qv_tlsaccttest})
  if(_t)
    qv_use_mariadb(${_t} MATCH "MariaDB")
  endif()
endforeach()
