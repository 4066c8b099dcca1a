# Browser sessions, the login and remember-me cookies run on both database
# backends.
foreach(_qv_webtest qv_WebSession_test qv_Login_test qv_AuthCookie_test qv_WebsocketHelper_test qv_Frontend_test)
  if(TARGET ${_qv_webtest})
    qv_use_mariadb(${_qv_webtest} MATCH "MariaDB")
  endif()
endforeach()
