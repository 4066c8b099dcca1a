# Object framework and panel schema tests run on SQLite and on the private
# MariaDB server; their MariaDB cases need the server fixture.
foreach(_qv_objtest qv_ObjectDb_test qv_ObjectBadInput_test qv_Schema_test)
  if(TARGET ${_qv_objtest})
    qv_use_mariadb(${_qv_objtest} MATCH "MariaDB")
  endif()
endforeach()
