# The backup daemon's benchmark runs the real program with the tests' agent
# peer, against borg and restic run directly.
if(TARGET qvbackup_bench)
  if(NOT TARGET qvbackup_agent_peer)
    add_executable(qvbackup_agent_peer ${PROJECT_SOURCE_DIR}/qvbackup/tests/agent_peer.cpp)
    qv_link_tessel(qvbackup_agent_peer)
  endif()
  target_compile_definitions(qvbackup_bench PRIVATE
    QV_BACKUP="$<TARGET_FILE:qvbackup>"
    QV_AGENT_PEER="$<TARGET_FILE:qvbackup_agent_peer>")
  add_dependencies(qvbackup_bench qvbackup qvbackup_agent_peer)
endif()
