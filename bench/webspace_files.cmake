# The file manager benchmark runs the real program (panel and agent) with the
# Lua main script of the source tree, against ls and Debian's sshd,
# through the web road's test fixture.
if(TARGET webspace_files_bench)
  find_package(GTest REQUIRED)
  target_link_libraries(webspace_files_bench PRIVATE GTest::gtest)
  target_compile_definitions(webspace_files_bench PRIVATE
    QUINTOVALE_BIN="$<TARGET_FILE:quintovale>"
    AGENT_PEER="$<TARGET_FILE:qv_agent_peer>"
    QV_LUA_SCRIPT="${QV_LUA_SCRIPT}"
    QV_DB_DRIVER_BUILD_DIR="${QV_DB_DRIVER_BUILD_DIR}"
    QV_TEST_SOURCE_DIR="${PROJECT_SOURCE_DIR}/quintovale/tests"
    QV_TEST_BINARY_DIR="${CMAKE_CURRENT_BINARY_DIR}"
    QV_MARIADB_STATE_FILE="${CMAKE_CURRENT_BINARY_DIR}/mariadb-unused.env")
  target_include_directories(webspace_files_bench PRIVATE ${PROJECT_SOURCE_DIR}/quintovale/src
    ${PROJECT_SOURCE_DIR}/libtessel/tests/mariadb /usr/include/mariadb)
  add_dependencies(webspace_files_bench quintovale db_sqlite qv_agent_peer)
endif()
