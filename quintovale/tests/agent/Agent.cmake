# The agent's tests run the program with the Lua main script of the source
# tree and, for the "policy" service, the real policy daemon.
qv_test_target(_t qv_Agent_test)
if(_t)
  target_compile_definitions(${_t} PRIVATE
    QV_POLICYD="$<TARGET_FILE:qvpolicyd>"
    QV_LUA_SCRIPT="${QV_LUA_SCRIPT}")
  add_dependencies(${_t} qvpolicyd)
endif()
qv_test_target(_t qv_AgentParts_test)
if(_t)
  target_compile_definitions(${_t} PRIVATE QV_LUA_SCRIPT="${QV_LUA_SCRIPT}")
endif()
# The real backup daemon serves the agent's backup service in one test; the
# daemon keeps its run directory and log file on the host, so that test
# takes the lock of the daemon's own tests.
qv_test_target(_t qv_Agent_test)
if(_t)
  target_compile_definitions(${_t} PRIVATE QV_BACKUP="$<TARGET_FILE:qvbackup>")
  add_dependencies(${_t} qvbackup)
  qv_tests_require(${_t} qvbackup_rundir RESOURCE_LOCK MATCH "BackupDaemon")
endif()
# The web server's system configuration steps, carried out by the agent
# with the Lua main script of the source tree under a private root.
qv_test_target(_t qv_AgentSysconfig_test)
if(_t)
  target_compile_definitions(${_t} PRIVATE QV_LUA_SCRIPT="${QV_LUA_SCRIPT}")
endif()
# The agent's mailbox commands and quota report, with the Lua main script
# of the source tree in journal mode.
qv_test_target(_t qv_AgentMail_test)
if(_t)
  target_compile_definitions(${_t} PRIVATE QV_LUA_SCRIPT="${QV_LUA_SCRIPT}")
endif()
# The agent's SSH key commands on a real user's home, with Debian's sshd
# deciding the logins.
qv_test_target(_t qv_SshKeyAgent_test)
if(_t)
  target_compile_definitions(${_t} PRIVATE QV_LUA_SCRIPT="${QV_LUA_SCRIPT}")
endif()
