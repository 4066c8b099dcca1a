# DNSSEC keys, DKIM and TLSA records are stored on both database backends.
foreach(_qv_dnssectest qv_DnssecKey_test qv_Dkim_test qv_Dane_test)
  qv_test_target(_t ${_qv_dnssectest})
  if(_t)
    qv_use_mariadb(${_t} MATCH "MariaDB")
  endif()
endforeach()
# The DKIM documents are held to the members the agent's scripts declare.
qv_test_target(_t qv_Dkim_test)
if(_t)
  target_compile_definitions(${_t} PRIVATE QVLUA_BIN="$<TARGET_FILE:qvlua>"
    QV_LUA_SOURCE_DIR="${CMAKE_CURRENT_SOURCE_DIR}/../lua")
  add_dependencies(${_t} qvlua)
endif()
