# Locales for the terminal charset tests, compiled by localedef into the
# build tree (the tests point LOCPATH there), so that no system-wide locale
# has to be generated.
qv_test_target(_t tessel_Cli_test)
if(_t)
  find_program(LOCALEDEF_EXECUTABLE localedef REQUIRED)
  set(_loc_out ${CMAKE_CURRENT_BINARY_DIR}/cli_locales)
  set(_loc_outputs)
  foreach(charmap UTF-8 ISO-8859-1)
    set(_loc ${_loc_out}/de_DE.${charmap})
    add_custom_command(OUTPUT ${_loc}/LC_CTYPE
      COMMAND ${CMAKE_COMMAND} -E make_directory ${_loc_out}
      COMMAND ${LOCALEDEF_EXECUTABLE} -i de_DE -f ${charmap} ${_loc}
      VERBATIM)
    list(APPEND _loc_outputs ${_loc}/LC_CTYPE)
  endforeach()
  add_custom_target(tessel_cli_locales DEPENDS ${_loc_outputs})
  add_dependencies(${_t} tessel_cli_locales)
  target_compile_definitions(${_t} PRIVATE QV_CLI_LOCALES="${_loc_out}")
endif()
