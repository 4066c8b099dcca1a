# The backup benchmark runs the real program (panel and agent) with the Lua
# main script of the source tree and the backup daemon of this tree, against
# borg and restic run by hand, through the web road's test fixture and
# Debian's sshd as the storage host.
qv_road_bench(backup_bench)
if(TARGET backup_bench)
  target_link_libraries(backup_bench PRIVATE SQLite::SQLite3)
  target_compile_definitions(backup_bench PRIVATE QV_BACKUP="$<TARGET_FILE:qvbackup>")
  add_dependencies(backup_bench qvbackup)
endif()
