# The panel and managed servers on hosts of network namespaces of their own
# (ManyHosts/HostBed.h); their agents run the Lua main script of the source
# tree. Each case starts several copies of the program: they run with the
# suite's long-running cases. Every name they make carries the test's
# process id, so they lock nothing but the backup daemon's run directory,
# which the backup cases share with the backup roads.
# The restart case brings a few hundred managed servers' agents back at
# once: the agent swarm of the benchmarks, one process with a connection
# per agent.
qv_test_target(_t qv_ManyHosts_test)
if(_t)
  if(NOT TARGET agent_swarm)
    add_executable(agent_swarm ${PROJECT_SOURCE_DIR}/bench/agent_swarm.cpp)
    target_link_libraries(agent_swarm PRIVATE qvcommon OpenSSL::SSL OpenSSL::Crypto)
    target_include_directories(agent_swarm PRIVATE ${PROJECT_SOURCE_DIR}/quintovale/src)
    set_target_properties(agent_swarm PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
  endif()
  add_dependencies(${_t} qvbackup certwright.vevi agent_swarm)
  target_compile_definitions(${_t} PRIVATE QV_LUA_SCRIPT="${QV_LUA_SCRIPT}" QV_BACKUP="$<TARGET_FILE:qvbackup>"
    CERTWRIGHT_BIN="$<TARGET_FILE:certwright.vevi>" AGENT_SWARM="$<TARGET_FILE:agent_swarm>")
  qv_tests_require(${_t} slow LABELS MATCH "^ManyHosts[.]")
  # Several panels, agents and daemons (three database nodes for the
  # cluster's case) per case.
  qv_heavy_tests(TARGET ${_t} MATCH "^ManyHosts[.]")
  qv_tests_require(${_t} qvbackup_rundir RESOURCE_LOCK MATCH "Backup|BackedUp")
endif()
