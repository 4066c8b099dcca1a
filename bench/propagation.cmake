# The REST-to-Lua benchmark drives the REST road tests' fixture: the real
# program with its own agent and the Lua main script of the source tree; its
# client is libcurl on one kept connection. SQLite only.
qv_road_bench(propagation_bench "")
if(TARGET propagation_bench)
  target_link_libraries(propagation_bench PRIVATE CURL::libcurl)
  add_dependencies(propagation_bench db_mysql)
endif()
