# The transfer connection's cases speak TLS to the data port as an agent
# does, and end its stream in ways the socket layer would not.
qv_test_target(_t qv_TransferConnection_test)
if(_t)
  target_link_libraries(${_t} PRIVATE OpenSSL::SSL OpenSSL::Crypto)
endif()
