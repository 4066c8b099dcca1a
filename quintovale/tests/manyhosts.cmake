# The panel and managed servers on hosts of network namespaces of their own
# (ManyHosts/HostBed.h); their agents run the Lua main script of the source
# tree. Each case starts several copies of the program: they run with the
# suite's long-running cases. Every name they make carries the test's
# process id, so they lock nothing.
qv_test_target(_t qv_ManyHosts_test)
if(_t)
  target_compile_definitions(${_t} PRIVATE QV_LUA_SCRIPT="${QV_LUA_SCRIPT}")
  qv_tests_require(${_t} slow LABELS MATCH "^ManyHosts[.]")
endif()
