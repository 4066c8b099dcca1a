# The web serving benchmark runs the system's Lua scripts with qvlua against
# Debian's Apache and PHP-FPM, through the real-service helpers of the tests.
if(TARGET web_identity_bench)
  target_compile_definitions(web_identity_bench PRIVATE
    QVLUA_BIN="$<TARGET_FILE:qvlua>"
    QV_LUA_SOURCE_DIR="${PROJECT_SOURCE_DIR}/quintovale/lua"
    QV_TEST_BINARY_DIR="${CMAKE_CURRENT_BINARY_DIR}")
  target_include_directories(web_identity_bench PRIVATE ${PROJECT_SOURCE_DIR}/quintovale/tests/lua)
  add_dependencies(web_identity_bench qvlua)
endif()
