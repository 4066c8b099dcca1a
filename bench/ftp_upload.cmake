# The FTP upload benchmark runs the system's Lua scripts with qvlua against
# Debian's ProFTPD, through the real-service helper of the tests.
if(TARGET ftp_upload_bench)
  target_compile_definitions(ftp_upload_bench PRIVATE
    QVLUA_BIN="$<TARGET_FILE:qvlua>"
    QV_LUA_SOURCE_DIR="${PROJECT_SOURCE_DIR}/quintovale/lua"
    QV_TEST_BINARY_DIR="${CMAKE_CURRENT_BINARY_DIR}")
  add_dependencies(ftp_upload_bench qvlua)
endif()
