# The agent benchmark runs the real program (panel and agent) with the Lua
# main script of the source tree.
if(TARGET agent_bench)
  target_compile_definitions(agent_bench PRIVATE
    QUINTOVALE_BIN="$<TARGET_FILE:quintovale>"
    QV_LUA_SCRIPT="${QV_LUA_SCRIPT}"
    QV_DB_DRIVER_BUILD_DIR="${QV_DB_DRIVER_BUILD_DIR}")
  target_include_directories(agent_bench PRIVATE ${PROJECT_SOURCE_DIR}/quintovale/src)
  add_dependencies(agent_bench quintovale db_sqlite)
endif()
