# The key set-up is tested on both database backends.
qv_test_target(_t qv_Crypt_test)
if(_t)
  qv_use_mariadb(${_t} MATCH "MariaDB")
endif()
