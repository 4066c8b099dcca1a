# The database benchmark runs the real agent (the quintovale program) with the
# Lua main script of the source tree against a private MariaDB started with
# the suite's fixture script, driven by the tests' stand-in panel, and then
# the real panel with its agent through the REST road tests' fixture, whose
# client is libcurl on one kept connection.
qv_road_bench(db_create_bench "${CMAKE_CURRENT_BINARY_DIR}/db_create_bench-mariadb.env")
if(TARGET db_create_bench)
  target_link_libraries(db_create_bench PRIVATE CURL::libcurl)
  target_compile_definitions(db_create_bench PRIVATE
    QV_MARIADB_FIXTURE="${PROJECT_SOURCE_DIR}/libtessel/tests/mariadb/mariadb_fixture.py")
endif()
