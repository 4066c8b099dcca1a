# The REST benchmark runs the real program as a service on loopback.
if(TARGET rest_bench)
  target_compile_definitions(rest_bench PRIVATE QUINTOVALE_BIN="$<TARGET_FILE:quintovale>")
  add_dependencies(rest_bench quintovale db_sqlite)
endif()
