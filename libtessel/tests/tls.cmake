# The TLS, key and JOSE tests drive OpenSSL directly as the peer of the
# library's objects (handshakes, raw certificates, error queues).
if(QV_BUILD_TESTS)
  foreach(t TlsException_test TlsKey_test TlsCert_test TlsContext_test Jwk_test Jws_test)
    qv_test_target(_t tessel_${t})
    if(_t)
      target_link_libraries(${_t} PRIVATE OpenSSL::SSL OpenSSL::Crypto)
    endif()
  endforeach()
endif()
