# The mail configuration tests run the system's Lua scripts, from the
# source tree, through qvlua against Debian's Postfix and Dovecot, with
# qvpolicyd and qvlogparse of this tree beside them.
qv_test_target(_t qv_MailModules_test)
if(_t)
  target_compile_definitions(${_t} PRIVATE
    QVLUA_BIN="$<TARGET_FILE:qvlua>"
    QVLOGPARSE_BIN="$<TARGET_FILE:qvlogparse>"
    QV_LUA_SOURCE_DIR="${CMAKE_CURRENT_SOURCE_DIR}/../lua")
  add_dependencies(${_t} qvlua qvlogparse)
endif()
# The agent's mail road: the running agent with the Lua scripts of the
# source tree under a private root, the real mail daemons and qvpolicyd.
qv_test_target(_t qv_MailAgent_test)
if(_t)
  target_compile_definitions(${_t} PRIVATE
    QV_POLICYD="$<TARGET_FILE:qvpolicyd>"
    QV_LUA_SCRIPT="${QV_LUA_SCRIPT}")
  add_dependencies(${_t} qvpolicyd)
endif()
# The panel's own mails, the mail spool and the mail clients'
# auto-configuration names are stored on both database backends; the spool
# and the HTML mail deliver to Postfix's smtp-sink and sendmail.
foreach(_qv_mailtest qv_HtmlMail_test qv_MailSpooler_test qv_AutoConfig_test qv_Massmail_test)
  qv_test_target(_t ${_qv_mailtest})
  if(_t)
    qv_use_mariadb(${_t} MATCH "MariaDB")
  endif()
endforeach()
# The mail filters' tests run this tree's spam filter milter beside spamd.
qv_test_target(_t qv_MailFilters_test)
if(_t)
  target_compile_definitions(${_t} PRIVATE QVSAM_BIN="$<TARGET_FILE:qvsam>")
  add_dependencies(${_t} qvsam)
endif()
