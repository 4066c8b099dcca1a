qv_test_target(_t qv_QvDefaults_test)
if(_t)
  qv_use_mariadb(${_t} MATCH "MariaDB")
endif()
