# Throughput of the log parser's line reader and rules, against grep over the
# same file. Built from the parser's own library, not the shared glob.
if(TARGET qvlogparse_core)
  add_executable(qvlogparse_throughput ${CMAKE_CURRENT_LIST_DIR}/qvlogparse_throughput.cpp)
  target_link_libraries(qvlogparse_throughput PRIVATE qvlogparse_core tessel
    benchmark::benchmark benchmark::benchmark_main)
  list(APPEND QV_BENCHES qvlogparse_throughput)
endif()
