# The web configuration tests run the system's Lua scripts, from the source
# tree, through qvlua against Debian's daemons.
qv_test_target(_t qv_WebConfig_test)
if(_t)
  target_compile_definitions(${_t} PRIVATE
    QVLUA_BIN="$<TARGET_FILE:qvlua>"
    QV_LUA_SOURCE_DIR="${CMAKE_CURRENT_SOURCE_DIR}/../lua")
  add_dependencies(${_t} qvlua)
endif()
# The account scripts' test checks stored password hashes with crypt(3).
if(_t)
  target_link_libraries(${_t} PRIVATE crypt)
endif()
# The web server's own configuration by the Lua scripts, through qvlua,
# against Debian's Apache.
qv_test_target(_t qv_WebServerConfig_test)
if(_t)
  target_compile_definitions(${_t} PRIVATE
    QVLUA_BIN="$<TARGET_FILE:qvlua>"
    QV_LUA_SOURCE_DIR="${CMAKE_CURRENT_SOURCE_DIR}/../lua")
  add_dependencies(${_t} qvlua)
endif()
# A web space's hosts over TLS by the Lua scripts, through qvlua, against
# Debian's Apache with PHP-FPM.
qv_test_target(_t qv_WebTlsHosts_test)
if(_t)
  target_compile_definitions(${_t} PRIVATE
    QVLUA_BIN="$<TARGET_FILE:qvlua>"
    QV_LUA_SOURCE_DIR="${CMAKE_CURRENT_SOURCE_DIR}/../lua")
  add_dependencies(${_t} qvlua)
endif()
# The test certificate authority of the service helper, proven with lego
# and the certificate module.
qv_test_target(_t qv_PebbleService_test)
if(_t)
  target_compile_definitions(${_t} PRIVATE CERTWRIGHT_BIN="$<TARGET_FILE:certwright.vevi>")
  add_dependencies(${_t} certwright.vevi)
endif()
# Two web spaces kept apart: the Lua scripts, through qvlua, against
# Debian's Apache, PHP-FPM, Postfix and Dovecot.
qv_test_target(_t qv_WebSpacesApart_test)
if(_t)
  target_compile_definitions(${_t} PRIVATE
    QVLUA_BIN="$<TARGET_FILE:qvlua>"
    QV_LUA_SOURCE_DIR="${CMAKE_CURRENT_SOURCE_DIR}/../lua")
  add_dependencies(${_t} qvlua)
endif()
# The modules' replace of a set of files, through qvlua, with Debian's
# named-checkzone as a checker of the staged copy.
qv_test_target(_t qv_ConfigReplace_test)
if(_t)
  target_compile_definitions(${_t} PRIVATE
    QVLUA_BIN="$<TARGET_FILE:qvlua>"
    QV_LUA_SOURCE_DIR="${CMAKE_CURRENT_SOURCE_DIR}/../lua")
  add_dependencies(${_t} qvlua)
endif()
# The web server's modules and start by the Lua scripts, through qvlua, on
# a relocated copy of Debian's Apache configuration.
qv_test_target(_t qv_WebStockModules_test)
if(_t)
  target_compile_definitions(${_t} PRIVATE
    QVLUA_BIN="$<TARGET_FILE:qvlua>"
    QV_LUA_SOURCE_DIR="${CMAKE_CURRENT_SOURCE_DIR}/../lua")
  add_dependencies(${_t} qvlua)
endif()
# The mail, name and FTP servers started by the Lua scripts' configuration
# when they are not running, through qvlua and the private root's init
# scripts.
qv_test_target(_t qv_ServiceStart_test)
if(_t)
  target_compile_definitions(${_t} PRIVATE
    QVLUA_BIN="$<TARGET_FILE:qvlua>"
    QV_LUA_SOURCE_DIR="${CMAKE_CURRENT_SOURCE_DIR}/../lua")
  add_dependencies(${_t} qvlua)
endif()
# A web space worked on in Chromium through the running program and its
# agent, with Debian's Apache and PHP-FPM under a private root; the browser
# script is browser/webspace_road.py.
qv_test_target(_t qv_WebspaceBrowserRoad_test)
if(_t)
  # The agent fixture can also run on MariaDB; this road uses SQLite.
  qv_use_mariadb(${_t} MATCH "MariaDB")
  add_dependencies(${_t} qv_agent_peer qvterm qvres)
  target_compile_definitions(${_t} PRIVATE
    AGENT_PEER="$<TARGET_FILE:qv_agent_peer>"
    QV_LUA_SCRIPT="${QV_LUA_SCRIPT}"
    QV_RES_DIR="${QV_RES_DIR}"
    QVTERM_DIR="$<TARGET_FILE_DIR:qvterm>"
    QV_WEBAPP_NODE_MODULES="${QV_WEBAPP_NODE_MODULES}"
    QV_ARTIFACT_DIR="${CMAKE_BINARY_DIR}/test-artifacts")
endif()
# A web space's FTP account and a database worked on in Chromium through the
# running program and its agent, with Debian's ProFTPD under a private root
# and the suite's MariaDB as the host's database server; the browser script
# is browser/ftpdb_road.py.
qv_test_target(_t qv_FtpDbBrowserRoad_test)
if(_t)
  qv_use_mariadb(${_t} MATCH "FtpDbBrowserRoad")
  add_dependencies(${_t} qv_agent_peer qvres)
  target_compile_definitions(${_t} PRIVATE
    AGENT_PEER="$<TARGET_FILE:qv_agent_peer>"
    QV_LUA_SCRIPT="${QV_LUA_SCRIPT}"
    QV_RES_DIR="${QV_RES_DIR}"
    QV_WEBAPP_NODE_MODULES="${QV_WEBAPP_NODE_MODULES}"
    QV_ARTIFACT_DIR="${CMAKE_BINARY_DIR}/test-artifacts")
endif()
# A web space backed up, damaged in the file manager and restored in
# Chromium through the running program, its agent and the backup daemon
# of this tree, with Debian's sshd as the host of a borg repository; the
# browser script is browser/backup_road.py.
qv_test_target(_t qv_BackupBrowserRoad_test)
if(_t)
  add_dependencies(${_t} qv_agent_peer qvbackup qvres)
  target_compile_definitions(${_t} PRIVATE
    AGENT_PEER="$<TARGET_FILE:qv_agent_peer>"
    QV_LUA_SCRIPT="${QV_LUA_SCRIPT}"
    QV_RES_DIR="${QV_RES_DIR}"
    QV_BACKUP="$<TARGET_FILE:qvbackup>"
    QV_WEBAPP_NODE_MODULES="${QV_WEBAPP_NODE_MODULES}"
    QV_ARTIFACT_DIR="${CMAKE_BINARY_DIR}/test-artifacts")
  qv_tests_require(${_t} qvbackup_rundir RESOURCE_LOCK MATCH "BackupBrowserRoad")
endif()
# Certificates ordered from Debian's pebble, refused by it, uploaded and
# removed in Chromium through the running program and its agent, with
# Debian's Apache under a private root; the browser script is
# browser/cert_road.py.
qv_test_target(_t qv_CertBrowserRoad_test)
if(_t)
  add_dependencies(${_t} qv_agent_peer certwright.vevi qvres)
  target_compile_definitions(${_t} PRIVATE
    AGENT_PEER="$<TARGET_FILE:qv_agent_peer>"
    QV_LUA_SCRIPT="${QV_LUA_SCRIPT}"
    QV_RES_DIR="${QV_RES_DIR}"
    CERTWRIGHT_BIN="$<TARGET_FILE:certwright.vevi>"
    QV_WEBAPP_NODE_MODULES="${QV_WEBAPP_NODE_MODULES}"
    QV_ARTIFACT_DIR="${CMAKE_BINARY_DIR}/test-artifacts")
endif()
# A zone's records of every type added, changed and removed in Chromium
# through the running program and its agent, with Debian's BIND 9 under a
# private root; the browser script is browser/dns_road.py.
qv_test_target(_t qv_DnsBrowserRoad_test)
if(_t)
  add_dependencies(${_t} qv_agent_peer qvres)
  target_compile_definitions(${_t} PRIVATE
    AGENT_PEER="$<TARGET_FILE:qv_agent_peer>"
    QV_LUA_SCRIPT="${QV_LUA_SCRIPT}"
    QV_RES_DIR="${QV_RES_DIR}"
    QV_WEBAPP_NODE_MODULES="${QV_WEBAPP_NODE_MODULES}"
    QV_ARTIFACT_DIR="${CMAKE_BINARY_DIR}/test-artifacts")
endif()
# A customer's mail worked on in Chromium through the running program and
# its agent, with Debian's Postfix and Dovecot and qvpolicyd under a private
# root; the browser script is browser/mail_road.py.
qv_test_target(_t qv_MailBrowserRoad_test)
if(_t)
  add_dependencies(${_t} qv_agent_peer qvpolicyd qvres)
  target_compile_definitions(${_t} PRIVATE
    AGENT_PEER="$<TARGET_FILE:qv_agent_peer>"
    QV_LUA_SCRIPT="${QV_LUA_SCRIPT}"
    QV_POLICYD="$<TARGET_FILE:qvpolicyd>"
    QV_RES_DIR="${QV_RES_DIR}"
    QV_WEBAPP_NODE_MODULES="${QV_WEBAPP_NODE_MODULES}"
    QV_ARTIFACT_DIR="${CMAKE_BINARY_DIR}/test-artifacts")
endif()
# A hosting provider's day in Chromium through the running program and its
# agent: the customers, contracts, limits, a reseller and a mailbox found
# over the customer tree, with Debian's Apache, PHP-FPM, Postfix and
# Dovecot under a private root and the suite's MariaDB as the host's
# database server; the browser script is browser/provider_day_road.py. Its
# four phases take longer than one road's usual time.
qv_test_target(_t qv_ProviderDayBrowserRoad_test)
if(_t)
  qv_use_mariadb(${_t} MATCH "ProviderDayBrowserRoad")
  qv_tests_require(${_t} 900 TIMEOUT MATCH "ProviderDayBrowserRoad")
  # Chromium beside the panel, its agent and the host's daemons: a heavy
  # case as the browser cases of browser.cmake are.
  qv_heavy_tests(TARGET ${_t} MATCH "BrowserRoad[.]")
endif()
