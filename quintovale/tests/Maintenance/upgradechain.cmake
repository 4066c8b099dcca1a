# The cases that enter the upgrade chain at each of its revisions make a new
# database and run the rest of the chain once per revision, some seventy
# times: on a loaded two-core machine's MariaDB, where every table made and
# dropped waits for the server, one of them takes minutes.
qv_test_target(_t qv_UpgradeSteps2014_test)
if(_t)
  qv_tests_require(${_t} 900 TIMEOUT MATCH "EachRevisionOf")
  # The longest cases after the heavy ones: started among the first, so
  # that none of them is left running alone at the end.
  qv_tests_require(${_t} 30 COST MATCH "EachRevisionOf")
endif()
