# The REST API runs on both database backends.
foreach(_qv_resttest qv_RestApi_test qv_Servers_test qv_Customers_test qv_Users_test qv_Accounts_test)
  if(TARGET ${_qv_resttest})
    qv_use_mariadb(${_qv_resttest} MATCH "MariaDB")
  endif()
endforeach()
