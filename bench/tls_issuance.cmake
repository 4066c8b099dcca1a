# The certificate issuance benchmark runs the real program (panel and agent)
# with the Lua main script of the source tree and the real certificate
# module against Debian's pebble, Apache and lego, through the certificate
# road's test fixture.
qv_road_bench(tls_issuance_bench)
if(TARGET tls_issuance_bench)
  target_compile_definitions(tls_issuance_bench PRIVATE CERTWRIGHT_BIN="$<TARGET_FILE:certwright.vevi>")
  add_dependencies(tls_issuance_bench certwright.vevi)
endif()
