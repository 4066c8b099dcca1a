# `make run`'s scripts (dev-state.sh, run-dev.sh) with a private state
# directory and root: the panel, its agent and the companion daemons of the
# build tree serve, and end together.
add_test(NAME DevRun.MakeRunStartsAndEndsTheCompanionDaemons
  COMMAND ${QV_TEST_LAUNCHER} /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/devrun/make_run_test.py
          ${PROJECT_SOURCE_DIR} ${CMAKE_BINARY_DIR})
set_tests_properties(DevRun.MakeRunStartsAndEndsTheCompanionDaemons PROPERTIES TIMEOUT 300)
# The README's newcomer road on `make run`'s configuration, through REST
# with curl alone, against copies of Debian's own Apache and PHP-FPM under
# the private root, and Debian's BIND: a web space's PHP page answers as its
# user, a web space's backup restores it, and dig gets a zone's record from
# the single server's own name server.
add_test(NAME DevRun.TheNewcomersRoadsServeAPhpPageAndRestoreABackup
  COMMAND ${QV_TEST_LAUNCHER} /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/devrun/newcomer_test.py
          ${PROJECT_SOURCE_DIR} ${CMAKE_BINARY_DIR})
set_tests_properties(DevRun.TheNewcomersRoadsServeAPhpPageAndRestoreABackup PROPERTIES TIMEOUT 300)
# `make install`'s tree started the way docs/host.md says, word for word, in
# namespaces of its own over the host's /usr, /etc, /var and /run (overlays
# that leave the host's files as they were): the administrator set by the
# docs' `--pwreset` logs in over HTTPS and the companion daemons serve, at
# the first start and after a stop and a second start.
add_test(NAME DevRun.TheInstalledServiceStartsAsTheDocsSay
  COMMAND ${QV_TEST_LAUNCHER} /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/devrun/installed_service_test.py
          ${PROJECT_SOURCE_DIR} ${CMAKE_BINARY_DIR})
set_tests_properties(DevRun.TheInstalledServiceStartsAsTheDocsSay PROPERTIES TIMEOUT 300)
