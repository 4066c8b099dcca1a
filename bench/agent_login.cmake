# The agent login benchmark opens panel databases with the build's driver.
if(TARGET agent_login_bench)
  target_compile_definitions(agent_login_bench PRIVATE QV_DB_DRIVER_BUILD_DIR="${QV_DB_DRIVER_BUILD_DIR}")
  add_dependencies(agent_login_bench db_sqlite)
endif()
