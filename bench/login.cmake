# The login benchmark runs the real program as a service on loopback.
if(TARGET login_bench)
  target_compile_definitions(login_bench PRIVATE QUINTOVALE_BIN="$<TARGET_FILE:quintovale>")
  add_dependencies(login_bench quintovale db_sqlite)
endif()
