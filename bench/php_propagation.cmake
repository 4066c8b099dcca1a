# The PHP-setting propagation benchmark runs the real program (panel and agent) with the
# Lua main script of the source tree against Debian's Apache and PHP-FPM,
# through the web road's test fixture.
qv_road_bench(php_propagation_bench)
