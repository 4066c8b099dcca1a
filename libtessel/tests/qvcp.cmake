# The peer program of the two-process control-protocol tests: the agent's
# side of the conversation, in a process of its own.
if(QV_BUILD_TESTS)
  add_executable(qvcp_peer ${CMAKE_CURRENT_SOURCE_DIR}/qvcp_helpers/qvcp_peer.cpp)
  target_link_libraries(qvcp_peer PRIVATE tessel)
  if(TARGET tessel_QvcpTwoProcess_test)
    add_dependencies(tessel_QvcpTwoProcess_test qvcp_peer)
    target_compile_definitions(tessel_QvcpTwoProcess_test PRIVATE QVCP_PEER="$<TARGET_FILE:qvcp_peer>")
  endif()
endif()
