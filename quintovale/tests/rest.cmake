# The REST API runs on both database backends.
foreach(_qv_resttest qv_RestApi_test qv_Servers_test qv_Customers_test qv_Users_test qv_Accounts_test)
  qv_test_target(_t ${_qv_resttest})
  if(_t)
    qv_use_mariadb(${_t} MATCH "MariaDB")
  endif()
endforeach()
