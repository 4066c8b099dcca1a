# The upgrade chain on a panel database of 10,000 contracts, on SQLite and
# on a private MariaDB started with the suite's fixture script, against the
# statements it ran replayed by Debian's sqlite3 and mariadb clients.
qv_road_bench(upgrade_chain_bench "${CMAKE_CURRENT_BINARY_DIR}/upgrade_chain_bench-mariadb.env")
if(TARGET upgrade_chain_bench)
  target_compile_definitions(upgrade_chain_bench PRIVATE
    QV_MARIADB_FIXTURE="${PROJECT_SOURCE_DIR}/libtessel/tests/mariadb/mariadb_fixture.py")
  add_dependencies(upgrade_chain_bench db_mysql)
endif()
