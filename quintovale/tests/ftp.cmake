# The FTP configuration tests run the system's Lua scripts, from the source
# tree, through qvlua against Debian's ProFTPD (which scripts/install-deps.sh
# installs), with curl as the client.
qv_test_target(_t qv_FtpConfig_test)
if(_t)
  target_compile_definitions(${_t} PRIVATE
    QVLUA_BIN="$<TARGET_FILE:qvlua>"
    QV_LUA_SOURCE_DIR="${CMAKE_CURRENT_SOURCE_DIR}/../lua")
  add_dependencies(${_t} qvlua)
endif()
# The agent's FTP road: the running agent with the Lua scripts of the source
# tree under a private root and the real ProFTPD, curl as the client.
qv_test_target(_t qv_FtpAgent_test)
if(_t)
  target_compile_definitions(${_t} PRIVATE QV_LUA_SCRIPT="${QV_LUA_SCRIPT}")
endif()
