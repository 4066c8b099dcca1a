# The database backup benchmark runs the real program.
if(TARGET qvdbbackup_bench AND TARGET qvdbbackup)
  target_compile_definitions(qvdbbackup_bench PRIVATE QVDBBACKUP_BIN="$<TARGET_FILE:qvdbbackup>")
  add_dependencies(qvdbbackup_bench qvdbbackup)
endif()
