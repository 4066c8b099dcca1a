# The panel and managed servers on hosts of network namespaces of their own
# (ManyHosts/HostBed.h); their agents run the Lua main script of the source
# tree. Each case starts several copies of the program: they run with the
# suite's long-running cases. Every name they make carries the test's
# process id, so they lock nothing but the backup daemon's run directory,
# which the backup cases share with the backup roads.
qv_test_target(_t qv_ManyHosts_test)
if(_t)
  add_dependencies(${_t} qvbackup certwright.vevi)
  target_compile_definitions(${_t} PRIVATE QV_LUA_SCRIPT="${QV_LUA_SCRIPT}" QV_BACKUP="$<TARGET_FILE:qvbackup>"
    CERTWRIGHT_BIN="$<TARGET_FILE:certwright.vevi>")
  qv_tests_require(${_t} slow LABELS MATCH "^ManyHosts[.]")
  # Several panels, agents and daemons (three database nodes for the
  # cluster's case) per case: weighed so that `-j` runs few of them at
  # once, and started among the first.
  qv_tests_require(${_t} 3 PROCESSORS MATCH "^ManyHosts[.]")
  qv_tests_require(${_t} 40 COST MATCH "^ManyHosts[.]")
  qv_tests_require(${_t} qvbackup_rundir RESOURCE_LOCK MATCH "Backup|BackedUp")
endif()
