# The file manager benchmark runs the real program (panel and agent) with the
# Lua main script of the source tree, against ls and Debian's sshd,
# through the web road's test fixture.
qv_road_bench(webspace_files_bench)
