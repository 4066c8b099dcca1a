# The REST API runs on both database backends.
if(TARGET qv_RestApi_test)
  qv_use_mariadb(qv_RestApi_test MATCH "MariaDB")
endif()
