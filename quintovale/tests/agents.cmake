# The agent stand-in of the panel's tests (a real control-protocol client of
# the library), for every test that needs an agent logged in to a panel.
add_executable(qv_agent_peer ${CMAKE_CURRENT_SOURCE_DIR}/peers/agent_peer.cpp)
target_link_libraries(qv_agent_peer PRIVATE tessel)
qv_test_target(_t qv_AgentLogin_test)
if(_t)
  add_dependencies(${_t} qv_agent_peer)
  target_compile_definitions(${_t} PRIVATE AGENT_PEER="$<TARGET_FILE:qv_agent_peer>")
endif()
# Servers, addresses and IP groups are stored on both database backends.
qv_test_target(_t qv_ServerObjects_test)
if(_t)
  qv_use_mariadb(${_t} MATCH "MariaDB")
endif()
# The agents' statistics reports are stored on both database backends.
qv_test_target(_t qv_StatsReports_test)
if(_t)
  qv_use_mariadb(${_t} MATCH "MariaDB")
endif()
# The panel's control-protocol services with agents, the command line and
# browsers around the running program.
qv_test_target(_t qv_AgentServices_test)
if(_t)
  # Their cases named "MariaDB" run the panel on the suite's MariaDB server.
  qv_use_mariadb(${_t} MATCH "MariaDB")
  add_dependencies(${_t} qv_agent_peer)
  target_compile_definitions(${_t} PRIVATE AGENT_PEER="$<TARGET_FILE:qv_agent_peer>")
endif()
# What agent peers refuse reaches the panel's REST answers and, in Chromium,
# its pages (browser/pending_road.py).
qv_test_target(_t qv_AgentRefusals_test)
if(_t)
  add_dependencies(${_t} qv_agent_peer qvres)
  target_compile_definitions(${_t} PRIVATE AGENT_PEER="$<TARGET_FILE:qv_agent_peer>"
    QV_RES_DIR="${QV_RES_DIR}"
    QV_WEBAPP_NODE_MODULES="${QV_WEBAPP_NODE_MODULES}"
    QV_ARTIFACT_DIR="${CMAKE_BINARY_DIR}/test-artifacts")
endif()
# A contract's configuration reaches the real agent of a managed server,
# which runs the Lua main script of the source tree.
qv_test_target(_t qv_ContractAgent_test)
if(_t)
  target_compile_definitions(${_t} PRIVATE QV_LUA_SCRIPT="${QV_LUA_SCRIPT}")
endif()
# Database dumps stream from the suite's MariaDB server through both ends of
# a transfer connection.
qv_test_target(_t qv_DatabaseDump_test)
if(_t)
  qv_use_mariadb(${_t} MATCH "DatabaseDump")
endif()
# Web terminals through the running program, with the agent peer and the
# panel host's own agent running qvterm.
qv_test_target(_t qv_WebTerminal_test)
if(_t)
  add_dependencies(${_t} qv_agent_peer qvterm)
  target_compile_definitions(${_t} PRIVATE AGENT_PEER="$<TARGET_FILE:qv_agent_peer>"
    QVTERM_DIR="$<TARGET_FILE_DIR:qvterm>")
endif()
# The agent's terminal commands with its transfer client, qvterm and a user
# made by the test.
qv_test_target(_t qv_WebTermHandler_test)
if(_t)
  add_dependencies(${_t} qvterm)
  target_compile_definitions(${_t} PRIVATE QVTERM_DIR="$<TARGET_FILE_DIR:qvterm>")
endif()
# Commands in a web space through the agent's transfer client and qvterm.
qv_test_target(_t qv_WebspaceExec_test)
if(_t)
  add_dependencies(${_t} qvterm)
  target_compile_definitions(${_t} PRIVATE QVTERM_DIR="$<TARGET_FILE_DIR:qvterm>")
endif()
# A mailbox between the running panel and the real agent of its mail
# server, which runs the Lua main script of the source tree, with the real
# policy daemon logged in to the agent.
qv_test_target(_t qv_MailboxAgent_test)
if(_t)
  add_dependencies(${_t} qv_agent_peer qvpolicyd)
  target_compile_definitions(${_t} PRIVATE QV_LUA_SCRIPT="${QV_LUA_SCRIPT}" AGENT_PEER="$<TARGET_FILE:qv_agent_peer>"
    QV_POLICYD="$<TARGET_FILE:qvpolicyd>")
endif()
# The agent's database commands administer the suite's MariaDB server with
# its root login; the mysql client proves what each login can reach.
qv_test_target(_t qv_DatabaseAgent_test)
if(_t)
  qv_use_mariadb(${_t} MATCH "DatabaseAgent")
  target_compile_definitions(${_t} PRIVATE QV_LUA_SCRIPT="${QV_LUA_SCRIPT}")
endif()
# The application installer commands: PHP installers of the test tree from
# an HTTPS repository, an application on the suite's MariaDB server, its
# page served by Debian's Apache with PHP-FPM through the Lua scripts.
qv_test_target(_t qv_AppInstallerAgent_test)
if(_t)
  qv_use_mariadb(${_t} MATCH "AppInstallerAgent")
  target_compile_definitions(${_t} PRIVATE QV_LUA_SCRIPT="${QV_LUA_SCRIPT}" QVLUA_BIN="$<TARGET_FILE:qvlua>"
    QV_LUA_SOURCE_DIR="${CMAKE_CURRENT_SOURCE_DIR}/../lua")
  add_dependencies(${_t} qvlua)
endif()
