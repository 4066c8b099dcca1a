# The peer program of the two-process control-protocol tests: the agent's
# side of the conversation, in a process of its own.
if(QV_BUILD_TESTS)
  add_executable(qvcp_peer ${CMAKE_CURRENT_SOURCE_DIR}/qvcp_helpers/qvcp_peer.cpp)
  target_link_libraries(qvcp_peer PRIVATE tessel)
  qv_test_target(_t tessel_QvcpTwoProcess_test)
  if(_t)
    add_dependencies(${_t} qvcp_peer)
    target_compile_definitions(${_t} PRIVATE QVCP_PEER="$<TARGET_FILE:qvcp_peer>")
  endif()
endif()
