# Security keys are stored on both database backends.
if(TARGET qv_SecurityKey_test)
  qv_use_mariadb(qv_SecurityKey_test MATCH "MariaDB")
endif()
