# The cases that enter the upgrade chain at each of its revisions make a
# new database and run the rest of the chain once per revision: on MariaDB,
# where every table made and dropped waits for the server, a loaded machine
# takes several minutes for one of them.
qv_test_target(_t qv_UpgradeSteps2014_test)
if(_t)
  qv_tests_require(${_t} 1200 TIMEOUT MATCH "EachRevisionOf")
endif()
