# Bearer-token and command-line sessions and the OAuth server run on both
# database backends.
foreach(_qv_keytest qv_ApiSession_test qv_CliSession_test qv_OAuth_test qv_Mcp_test qv_OAuthToken_test)
  qv_test_target(_t ${_qv_keytest})
  if(_t)
    qv_use_mariadb(${_t} MATCH "MariaDB")
  endif()
endforeach()
