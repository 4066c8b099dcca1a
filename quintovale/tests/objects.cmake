# Object framework and panel schema tests run on SQLite and on the private
# MariaDB server; their MariaDB cases need the server fixture.
foreach(_qv_objtest qv_ObjectDb_test qv_ObjectBadInput_test qv_Schema_test qv_DbCheck_test qv_SiteBuilderMigration_test qv_SiteBuilderSite_test)
  qv_test_target(_t ${_qv_objtest})
  if(_t)
    qv_use_mariadb(${_t} MATCH "MariaDB")
  endif()
endforeach()

# The end-to-end test behind a real HTTP server keeps its database in SQLite.
qv_test_target(_t qv_ObjectHttp_test)
if(_t)
  target_compile_definitions(${_t} PRIVATE QV_DB_DRIVER_BUILD_DIR="${QV_DB_DRIVER_BUILD_DIR}")
  add_dependencies(${_t} db_sqlite)
endif()
# Permission queries and IP blocking run on both database backends.
foreach(_qv_authtest qv_Permissions_test qv_Sessions_test qv_IpBlocking_test qv_DbLog_test)
  qv_test_target(_t ${_qv_authtest})
  if(_t)
    qv_use_mariadb(${_t} MATCH "MariaDB")
  endif()
endforeach()
# The web side of a managed server is stored on both database backends.
qv_test_target(_t qv_WebServerObjects_test)
if(_t)
  qv_use_mariadb(${_t} MATCH "MariaDB")
endif()
# Mailboxes between the panel and their mail servers' agents are stored on
# both database backends.
qv_test_target(_t qv_MailboxSync_test)
if(_t)
  qv_use_mariadb(${_t} MATCH "MariaDB")
endif()
# The mail side of a managed server is stored on both database backends.
qv_test_target(_t qv_MailServerObjects_test)
if(_t)
  qv_use_mariadb(${_t} MATCH "MariaDB")
endif()
# The database service of a managed server is stored on both database
# backends.
qv_test_target(_t qv_DbServer_test)
if(_t)
  qv_use_mariadb(${_t} MATCH "MariaDB")
endif()
# Mailboxes and their aliases and forwards are stored on both database
# backends.
qv_test_target(_t qv_Mailbox_test)
if(_t)
  qv_use_mariadb(${_t} MATCH "MariaDB")
endif()
# The FTP side of a managed server is stored on both database backends.
qv_test_target(_t qv_FtpServer_test)
if(_t)
  qv_use_mariadb(${_t} MATCH "MariaDB")
endif()
# The internal logins of customer databases are stored on both database
# backends.
qv_test_target(_t qv_DatabaseLogins_test)
if(_t)
  qv_use_mariadb(${_t} MATCH "MariaDB")
endif()
# Customer databases between the panel and their database servers' agents
# are stored on both database backends.
qv_test_target(_t qv_Database_test)
if(_t)
  qv_use_mariadb(${_t} MATCH "MariaDB")
endif()
# Certificates, their uploads, removal and the agents' deletion answers are
# stored on both database backends.
qv_test_target(_t qv_TlsCert_test)
if(_t)
  qv_use_mariadb(${_t} MATCH "MariaDB")
endif()
# Certificate jobs, their validations and the module's answers are stored
# on both database backends.
foreach(_qv_tlstest qv_TlsJob_test qv_TlsProduct_test)
  qv_test_target(_t ${_qv_tlstest})
  if(_t)
    qv_use_mariadb(${_t} MATCH "MariaDB")
  endif()
endforeach()
# The certificates' expiry pass sends its reminders to Postfix's smtp-sink
# and asks a module double for renewal information, on both backends.
# A second panel process's passes over the same database (peers/), which
# meet the test's own.
add_executable(qv_tls_pass_peer ${CMAKE_CURRENT_SOURCE_DIR}/peers/tls_pass_peer.cpp)
target_link_libraries(qv_tls_pass_peer PRIVATE qv_service_hooks qvpanel qvcommon tessel)
qv_test_target(_t qv_TlsExpiry_test)
if(_t)
  qv_use_mariadb(${_t} MATCH "MariaDB")
  add_dependencies(${_t} qv_tls_pass_peer db_sqlite)
  target_compile_definitions(${_t} PRIVATE TLS_PASS_PEER="$<TARGET_FILE:qv_tls_pass_peer>")
endif()
# Backup schedules, storages and services are stored on both database
# backends.
foreach(_qv_backuptest qv_BackupSchedule_test qv_BackupStorage_test qv_BackupServer_test)
  qv_test_target(_t ${_qv_backuptest})
  if(_t)
    qv_use_mariadb(${_t} MATCH "MariaDB")
  endif()
endforeach()
# Backup and restore jobs are stored on both database backends.
qv_test_target(_t qv_Backup_test)
if(_t)
  qv_use_mariadb(${_t} MATCH "MariaDB")
endif()
# Wildcard certificates proven through the customer's own zones, on both
# database backends.
qv_test_target(_t qv_TlsDns_test)
if(_t)
  qv_use_mariadb(${_t} MATCH "MariaDB")
endif()
# The statistics archives are stored on both database backends.
qv_test_target(_t qv_Rrd_test)
if(_t)
  qv_use_mariadb(${_t} MATCH "MariaDB")
endif()
# Anonymous server statistics are kept on both database backends.
qv_test_target(_t qv_ServerStats_test)
if(_t)
  qv_use_mariadb(${_t} MATCH "MariaDB")
endif()
# The documents the panel sends its agents against the members the agent's
# Lua modules declare, on both database backends.
qv_test_target(_t qv_DocumentMembers_test)
if(_t)
  qv_use_mariadb(${_t} MATCH "MariaDB")
  target_compile_definitions(${_t} PRIVATE QVLUA_BIN="$<TARGET_FILE:qvlua>"
    QV_LUA_SOURCE_DIR="${CMAKE_CURRENT_SOURCE_DIR}/../lua")
  add_dependencies(${_t} qvlua)
endif()
