# The response tests read gzip bodies back with zlib itself.
if(TARGET tessel_HttpResponse_test)
  target_link_libraries(tessel_HttpResponse_test PRIVATE ZLIB::ZLIB)
endif()
