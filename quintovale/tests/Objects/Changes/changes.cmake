# The places that reach a change, met in a program without the hooks
# (InstallChanges_test, ALONE in quintovale/tests/CMakeLists.txt): the panel
# database's fixture, on SQLite only, so no case needs the MariaDB server.
qv_test_target(_t qv_InstallChanges_test)
if(_t)
  qv_use_mariadb(${_t} MATCH "MariaDB")
endif()
