# API keys are stored on both database backends.
qv_test_target(_t qv_ApiKey_test)
if(_t)
  qv_use_mariadb(${_t} MATCH "MariaDB")
endif()
