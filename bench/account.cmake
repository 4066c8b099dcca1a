# The hosting contract benchmark measures the panel's own code.
if(TARGET account_bench)
  target_link_libraries(account_bench PRIVATE qvpanel)
endif()
