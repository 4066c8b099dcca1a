# Certificate providers and TLS accounts with their module runs and REST
# resources are stored on both database backends.
foreach(_qv_tlsaccttest qv_TlsProvider_test qv_TlsAccount_test qv_TlsAccountsRest_test)
  qv_test_target(_t ${_qv_tlsaccttest})
  if(_t)
    qv_use_mariadb(${_t} MATCH "MariaDB")
  endif()
endforeach()
# The provider registration and account runs with the real certwright.vevi
# against pebble, in a program of their own: it trusts the module's test CA
# in a private mount namespace, which no other test should share.
if(QV_BUILD_TESTS)
  _qv_add_test_program(qv_TlsPebble_tests ${CMAKE_CURRENT_SOURCE_DIR}/TlsPebble "qvpanel;qvcommon;tessel"
                       ${CMAKE_CURRENT_SOURCE_DIR}/TlsPebble/PebbleAccounts_test.cpp)
  target_include_directories(qv_TlsPebble_tests PRIVATE ${PROJECT_SOURCE_DIR}/certwright/tests)
  target_compile_definitions(qv_TlsPebble_tests PRIVATE
    CERTWRIGHT_FIXTURE_STATE="${CMAKE_BINARY_DIR}/certwright-fixture.env"
    CERTWRIGHT_BINARY="$<TARGET_FILE:certwright.vevi>"
    QV_DB_DRIVER_BUILD_DIR="${QV_DB_DRIVER_BUILD_DIR}")
  add_dependencies(qv_TlsPebble_tests certwright.vevi db_sqlite)
  qv_tests_require(qv_TlsPebble_tests certwright_peers FIXTURES_REQUIRED)
endif()
