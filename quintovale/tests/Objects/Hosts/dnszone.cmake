# The zone object and its search are stored on both database backends.
foreach(_qv_zonetest qv_Domain_test qv_DomainSearch_test)
  qv_test_target(_t ${_qv_zonetest})
  if(_t)
    qv_use_mariadb(${_t} MATCH "MariaDB")
  endif()
endforeach()
