# The REST API runs on both database backends.
foreach(_qv_resttest qv_RestApi_test qv_Reports_test qv_AdminRights_test qv_Servers_test qv_Customers_test qv_Users_test qv_Accounts_test qv_Domains_test qv_Cron_test qv_Mailboxes_test qv_ServersWeb_test qv_PhpSettings_test qv_FtpAccounts_test qv_ContractLimits_test qv_ServersDb_test qv_ServersServices_test qv_Templates_test qv_PanelSettings_test qv_News_test qv_CustomLinks_test qv_BuilderSites_test)
  qv_test_target(_t ${_qv_resttest})
  if(_t)
    qv_use_mariadb(${_t} MATCH "MariaDB")
  endif()
endforeach()
# The road through the running program with its agent and the Lua main
# script of the source tree, and the agent stand-in of a managed server.
qv_test_target(_t qv_RestRoad_test)
if(_t)
  add_dependencies(${_t} qv_agent_peer)
  target_compile_definitions(${_t} PRIVATE
    AGENT_PEER="$<TARGET_FILE:qv_agent_peer>"
    QV_LUA_SCRIPT="${QV_LUA_SCRIPT}")
endif()
# The mail road through the running program and the panel host's own agent,
# with the real Postfix, Dovecot and qvpolicyd of this tree.
qv_test_target(_t qv_MailRoad_test)
if(_t)
  add_dependencies(${_t} qv_agent_peer qvpolicyd qvres)
  target_compile_definitions(${_t} PRIVATE QV_POLICYD="$<TARGET_FILE:qvpolicyd>" QV_RES_DIR="${QV_RES_DIR}")
endif()
# DANE through the running program, its agent, Debian's BIND, Postfix and
# unbound.
qv_test_target(_t qv_DaneRoad_test)
if(_t)
  add_dependencies(${_t} qv_agent_peer)
endif()
# The database list runs on both database backends.
qv_test_target(_t qv_DatabaseList_test)
if(_t)
  qv_use_mariadb(${_t} MATCH "MariaDB")
endif()
# The customer databases' resource runs on both database backends.
qv_test_target(_t qv_Databases_test)
if(_t)
  qv_use_mariadb(${_t} MATCH "MariaDB")
endif()
# The database road through the running program and the panel host's own
# agent, with the suite's MariaDB as the host's database server.
qv_test_target(_t qv_DatabaseRoad_test)
if(_t)
  qv_use_mariadb(${_t} MATCH "DatabaseRoad")
  add_dependencies(${_t} qvlua)
  target_compile_definitions(${_t} PRIVATE QVLUA_BIN="$<TARGET_FILE:qvlua>"
    QV_LUA_SOURCE_DIR="${CMAKE_CURRENT_SOURCE_DIR}/../lua")
endif()
# The web space's file manager runs on both database backends.
qv_test_target(_t qv_WebspaceFiles_test)
if(_t)
  qv_use_mariadb(${_t} MATCH "MariaDB")
endif()
# The SSH keys resource runs on both database backends.
qv_test_target(_t qv_SshKeys_test)
if(_t)
  qv_use_mariadb(${_t} MATCH "MariaDB")
endif()
# The certificate road through the running program with the real
# certificate module against Debian's pebble.
qv_test_target(_t qv_TlsRoad_test)
if(_t)
  add_dependencies(${_t} certwright.vevi)
  target_compile_definitions(${_t} PRIVATE CERTWRIGHT_BIN="$<TARGET_FILE:certwright.vevi>")
endif()
# A certificate ordered from pebble through REST by the running program,
# validated from the web space, served, reminded of, renewed and removed.
qv_test_target(_t qv_TlsOrderRoad_test)
if(_t)
  add_dependencies(${_t} certwright.vevi)
  target_compile_definitions(${_t} PRIVATE CERTWRIGHT_BIN="$<TARGET_FILE:certwright.vevi>")
endif()
# The backup lists and resources run on both database backends.
foreach(_qv_backuptest qv_BackupLists_test qv_BackupResources_test)
  qv_test_target(_t ${_qv_backuptest})
  if(_t)
    qv_use_mariadb(${_t} MATCH "MariaDB")
  endif()
endforeach()
# The backup roads through the running program, the panel host's own agent
# and the backup daemon of this tree: web spaces with Debian's sshd as the
# storage host; mailboxes and databases beside the real Postfix, Dovecot
# and the suite's MariaDB; tar over FTPS with Debian's vsftpd, a killed
# backup daemon and a restarted one. Only their cases start the daemon, so
# only they take its lock: the files share one program with every other
# case of the folder, which runs beside them.
foreach(_qv_backuproad qv_BackupRoad_test qv_BackupTargetsRoad_test qv_BackupRecoveryRoad_test)
  qv_test_target(_t ${_qv_backuproad})
  if(_t)
    add_dependencies(${_t} qv_agent_peer qvbackup)
    target_compile_definitions(${_t} PRIVATE
      AGENT_PEER="$<TARGET_FILE:qv_agent_peer>"
      QV_LUA_SCRIPT="${QV_LUA_SCRIPT}"
      QV_BACKUP="$<TARGET_FILE:qvbackup>")
    if(_qv_backuproad STREQUAL "qv_BackupTargetsRoad_test")
      qv_use_mariadb(${_t} MATCH "BackupTargetsRoad")
    endif()
    qv_tests_require(${_t} qvbackup_rundir RESOURCE_LOCK MATCH "^(Tools/)?Backup(Road|TargetsRoad|Recovery)")
  endif()
endforeach()
# The panel resource reads the build's driver modules and its bill of
# materials, which the program's link writes.
foreach(_qv_paneltest qv_PanelSettings_test qv_AdminRights_test)
  qv_test_target(_t ${_qv_paneltest})
  if(_t)
    add_dependencies(${_t} quintovale db_sqlite db_mysql)
    target_compile_definitions(${_t} PRIVATE PANEL_TEST_DRIVERS="${QV_DB_DRIVER_BUILD_DIR}"
      PANEL_TEST_RESOURCES="${QV_RES_DIR}" QUINTOVALE_PROGRAM="$<TARGET_FILE:quintovale>"
      PANEL_TEST_BUILD_DIR="${PROJECT_BINARY_DIR}"
      PANEL_TEST_NPM_LOCK="${CMAKE_CURRENT_SOURCE_DIR}/../webapp/package-lock.json"
      PANEL_TEST_LOADED_LIBRARIES="${QV_MARIADB_LIBRARY}:${UNBOUND_LIBRARY}")
  endif()
endforeach()
# The application catalogue from a repository on loopback HTTPS and the
# installations driven by their agent's answers, on both database backends.
qv_test_target(_t qv_WebApps_test)
if(_t)
  qv_use_mariadb(${_t} MATCH "MariaDB")
endif()
# The application road through the running program, the panel host's own
# agent, the suite's MariaDB and Debian's Apache with PHP-FPM.
qv_test_target(_t qv_AppRoad_test)
if(_t)
  qv_use_mariadb(${_t} MATCH "AppRoad")
  # PHP reaches a database on "localhost" at the host's one default socket,
  # which the road points at its own server for its run.
  qv_tests_require(${_t} mysqld_default_socket RESOURCE_LOCK MATCH "AppRoad")
endif()
# The walk of every route reads the API document the build packed.
qv_test_target(_t qv_ApiDocumentWalk_test)
if(_t)
  add_dependencies(${_t} qvres)
  target_compile_definitions(${_t} PRIVATE QV_WALK_RES_DIR="${QV_RES_DIR}")
endif()
# These cases' keys (RSA of 4096 bits, nine of them on MariaDB) are made on
# the panel's nice-19 hash threads, which a busy two-core machine serves
# last: one case there ran into the usual five minutes.
qv_test_target(_t qv_TlsCertificates_test)
if(_t)
  qv_tests_require(${_t} 900 TIMEOUT MATCH "TlsCertificates[.].*WithoutHoldingTheDatabase")
endif()
