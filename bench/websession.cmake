# The session-load benchmark measures the panel's own code.
if(TARGET websession_bench)
  target_link_libraries(websession_bench PRIVATE qvpanel)
endif()
