# A panel for the agent program's transfers: the panel's transfer connection
# and parked requests behind a small HTTP server, one agent over TLS.
add_executable(qv_transfer_panel ${CMAKE_CURRENT_SOURCE_DIR}/peers/transfer_panel.cpp)
target_link_libraries(qv_transfer_panel PRIVATE qvpanel tessel)
qv_test_target(_t qv_TransferAgent_test)
if(_t)
  add_dependencies(${_t} qv_transfer_panel)
  target_compile_definitions(${_t} PRIVATE
    TRANSFER_PANEL="$<TARGET_FILE:qv_transfer_panel>"
    QV_LUA_SCRIPT="${QV_LUA_SCRIPT}")
  # The agent program's dumps come from the suite's MariaDB server.
  qv_use_mariadb(${_t} MATCH "TransferAgent[.].*Dump")
endif()
