# Object framework and panel schema tests run on SQLite and on the private
# MariaDB server; their MariaDB cases need the server fixture.
foreach(_qv_objtest qv_ObjectDb_test qv_ObjectBadInput_test qv_Schema_test)
  if(TARGET ${_qv_objtest})
    qv_use_mariadb(${_qv_objtest} MATCH "MariaDB")
  endif()
endforeach()
# Permission queries and IP blocking run on both database backends.
foreach(_qv_authtest qv_Permissions_test qv_Sessions_test qv_IpBlocking_test qv_DbLog_test)
  if(TARGET ${_qv_authtest})
    qv_use_mariadb(${_qv_authtest} MATCH "MariaDB")
  endif()
endforeach()

# The end-to-end test behind a real HTTP server keeps its database in SQLite.
if(TARGET qv_ObjectHttp_test)
  target_compile_definitions(qv_ObjectHttp_test PRIVATE QV_DB_DRIVER_BUILD_DIR="${QV_DB_DRIVER_BUILD_DIR}")
  add_dependencies(qv_ObjectHttp_test db_sqlite)
endif()
