# The /metrics benchmark drives the panel's routes over the test HTTP server.
if(TARGET metrics_bench)
  target_link_libraries(metrics_bench PRIVATE qvpanel)
endif()
