# Browser sessions, the login and remember-me cookies run on both database
# backends.
foreach(_qv_webtest qv_WebSession_test qv_Login_test qv_AuthCookie_test qv_WebsocketHelper_test qv_Frontend_test
    qv_ScreenshotPush_test)
  qv_test_target(_t ${_qv_webtest})
  if(_t)
    qv_use_mariadb(${_t} MATCH "MariaDB")
  endif()
endforeach()
