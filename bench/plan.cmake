# The hosting plan benchmark measures the panel's own code against the
# sqlite3 program; it counts the driver's statements by defining
# sqlite3_step itself, which the driver finds only when the program
# exports its symbols.
if(TARGET plan_bench)
  target_link_libraries(plan_bench PRIVATE qvpanel ${CMAKE_DL_LIBS})
  set_target_properties(plan_bench PROPERTIES ENABLE_EXPORTS ON)
endif()
