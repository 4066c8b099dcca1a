# The API-key session benchmark measures the panel's own code.
if(TARGET apikey_bench)
  target_link_libraries(apikey_bench PRIVATE qvpanel)
endif()
