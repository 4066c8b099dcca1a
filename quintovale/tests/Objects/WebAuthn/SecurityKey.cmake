# Security keys are stored on both database backends.
qv_test_target(_t qv_SecurityKey_test)
if(_t)
  qv_use_mariadb(${_t} MATCH "MariaDB")
endif()
