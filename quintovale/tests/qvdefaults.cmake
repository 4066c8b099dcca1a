if(TARGET qv_QvDefaults_test)
  qv_use_mariadb(qv_QvDefaults_test MATCH "MariaDB")
endif()
