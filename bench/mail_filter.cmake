# The mail filter benchmark runs the system's Lua scripts with qvlua against
# Debian's Postfix, Dovecot, clamd, clamav-milter and spamd with this tree's
# qvsam, through the real-service helpers of the tests.
if(TARGET mail_filter_bench)
  target_compile_definitions(mail_filter_bench PRIVATE
    QVLUA_BIN="$<TARGET_FILE:qvlua>"
    QVSAM_BIN="$<TARGET_FILE:qvsam>"
    QV_LUA_SOURCE_DIR="${PROJECT_SOURCE_DIR}/quintovale/lua"
    QV_TEST_BINARY_DIR="${CMAKE_CURRENT_BINARY_DIR}")
  add_dependencies(mail_filter_bench qvlua qvsam)
endif()
