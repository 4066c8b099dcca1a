# API keys are stored on both database backends.
if(TARGET qv_ApiKey_test)
  qv_use_mariadb(qv_ApiKey_test MATCH "MariaDB")
endif()
