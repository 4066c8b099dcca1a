# The response tests read gzip bodies back with zlib itself.
qv_test_target(_t tessel_HttpResponse_test)
if(_t)
  target_link_libraries(${_t} PRIVATE ZLIB::ZLIB)
endif()
