# The consistency check runs the real program against a panel database that
# the benchmark makes with the schema, beside Debian's sqlite3 shell.
qv_road_bench(db_check_bench)
