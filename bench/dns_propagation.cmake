# The DNS propagation benchmark runs the real program (panel and agent) with the
# Lua main script of the source tree against Debian's BIND 9 (and nsupdate beside),
# through the web road's test fixture.
qv_road_bench(dns_propagation_bench)
