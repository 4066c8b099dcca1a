# certwright.vevi against a local pebble (started by the benchmark itself).
if(TARGET certwright_vevi)
  add_executable(certwright_bench ${CMAKE_CURRENT_SOURCE_DIR}/certwright_accounts.cpp)
  target_link_libraries(certwright_bench PRIVATE certwright_vevi tessel benchmark::benchmark benchmark::benchmark_main)
  target_compile_definitions(certwright_bench PRIVATE
    CERTWRIGHT_FIXTURE_SCRIPT="${PROJECT_SOURCE_DIR}/certwright/tests/vevi_fixture.py")
  target_include_directories(certwright_bench PRIVATE ${PROJECT_SOURCE_DIR}/libtessel/tests)
  list(APPEND QV_BENCHES certwright_bench)
endif()
