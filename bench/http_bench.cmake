# The server side of http_bench.sh: the library's HTTP server with the
# panel's job queue, which needs the panel's worker classes.
if(TARGET qvpanel)
  add_executable(http_bench_server ${CMAKE_CURRENT_SOURCE_DIR}/http_bench_server.cpp)
  target_link_libraries(http_bench_server PRIVATE qvpanel qvcommon tessel)
  target_include_directories(http_bench_server PRIVATE ${PROJECT_SOURCE_DIR}/quintovale/src)
  list(APPEND QV_BENCHES http_bench_server)
endif()
