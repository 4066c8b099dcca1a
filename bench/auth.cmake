# The authentication benchmark measures the panel's own code.
if(TARGET auth_bench)
  target_link_libraries(auth_bench PRIVATE qvpanel)
endif()
