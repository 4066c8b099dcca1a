# Tests of certwright.vevi. The program and its VEVI client talk to two real
# peers on loopback, started once per ctest run by a fixture and shared by
# every test (vevi_fixture.py): Debian's pebble and our own small RFC 8555
# test server (vevi_test_server.cpp), which can misbehave on request.
find_package(Python3 COMPONENTS Interpreter REQUIRED)
find_package(OpenSSL REQUIRED)

add_executable(vevi_test_server ${CMAKE_CURRENT_SOURCE_DIR}/tests/vevi_test_server.cpp)
qv_link_tessel(vevi_test_server)
target_link_libraries(vevi_test_server PRIVATE OpenSSL::Crypto)

set(CERTWRIGHT_FIXTURE_STATE ${CMAKE_BINARY_DIR}/certwright-fixture.env)
add_test(NAME certwright_peers_start
  COMMAND ${QV_TEST_LAUNCHER} ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/tests/vevi_fixture.py start
          ${CERTWRIGHT_FIXTURE_STATE} $<TARGET_FILE:vevi_test_server>)
set_tests_properties(certwright_peers_start PROPERTIES FIXTURES_SETUP certwright_peers TIMEOUT 120)
add_test(NAME certwright_peers_stop
  COMMAND ${QV_TEST_LAUNCHER} ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/tests/vevi_fixture.py stop ${CERTWRIGHT_FIXTURE_STATE})
set_tests_properties(certwright_peers_stop PROPERTIES FIXTURES_CLEANUP certwright_peers TIMEOUT 60)

qv_add_gtests(certwright ${CMAKE_CURRENT_SOURCE_DIR}/tests certwright_vevi tessel OpenSSL::SSL OpenSSL::Crypto)

if(TARGET certwright_tests)
  target_compile_definitions(certwright_tests PRIVATE
    CERTWRIGHT_FIXTURE_STATE="${CERTWRIGHT_FIXTURE_STATE}"
    CERTWRIGHT_BINARY="$<TARGET_FILE:certwright.vevi>")
  add_dependencies(certwright_tests certwright.vevi vevi_test_server)
  qv_tests_require(certwright_tests certwright_peers FIXTURES_REQUIRED)
endif()
