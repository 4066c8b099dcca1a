# The policy daemon's benchmark runs the real program and links its code for
# the in-process reference.
if(TARGET qvpolicyd_bench)
  target_link_libraries(qvpolicyd_bench PRIVATE qvpolicyd_core)
  target_compile_definitions(qvpolicyd_bench PRIVATE
    QV_POLICYD_BIN="$<TARGET_FILE:qvpolicyd>"
    QV_DB_DRIVER_BUILD_DIR="${QV_DB_DRIVER_BUILD_DIR}")
  add_dependencies(qvpolicyd_bench qvpolicyd db_sqlite db_mysql)
endif()
