# The application installation benchmark runs the real panel and its agent
# through the application road tests' fixture, with a private MariaDB
# started with the suite's fixture script and Debian's Apache with PHP-FPM.
qv_road_bench(app_install_bench "${CMAKE_CURRENT_BINARY_DIR}/app_install_bench-mariadb.env")
if(TARGET app_install_bench)
  target_compile_definitions(app_install_bench PRIVATE
    QV_MARIADB_FIXTURE="${PROJECT_SOURCE_DIR}/libtessel/tests/mariadb/mariadb_fixture.py")
endif()
