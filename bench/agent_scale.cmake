# The agents-at-scale benchmark runs the real program (panel and its own
# agent) through the REST road tests' fixture, on SQLite and on a private
# MariaDB started with the suite's fixture script; the managed servers'
# agents are the agent swarm, one process with a connection per agent.
qv_road_bench(agent_scale_bench "${CMAKE_CURRENT_BINARY_DIR}/agent_scale_bench-mariadb.env")
if(TARGET agent_scale_bench)
  # Made by the many-hosts tests already where they are built.
  if(NOT TARGET agent_swarm)
    add_executable(agent_swarm ${CMAKE_CURRENT_SOURCE_DIR}/agent_swarm.cpp)
    target_link_libraries(agent_swarm PRIVATE qvcommon OpenSSL::SSL OpenSSL::Crypto)
    target_include_directories(agent_swarm PRIVATE ${PROJECT_SOURCE_DIR}/quintovale/src)
  endif()
  target_link_libraries(agent_scale_bench PRIVATE CURL::libcurl)
  target_compile_definitions(agent_scale_bench PRIVATE
    AGENT_SWARM="$<TARGET_FILE:agent_swarm>"
    QV_MARIADB_FIXTURE="${PROJECT_SOURCE_DIR}/libtessel/tests/mariadb/mariadb_fixture.py")
  add_dependencies(agent_scale_bench agent_swarm db_mysql)
endif()
