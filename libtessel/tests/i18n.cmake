# Message catalogues for the translation tests, compiled from the .po files
# in data/i18n by msgfmt: "nl" in big-endian byte order, the others in the
# host's, so that both readings of the format are exercised.
qv_test_target(_t tessel_I18n_test)
if(_t)
  find_program(MSGFMT_EXECUTABLE msgfmt REQUIRED)
  set(_i18n_src ${CMAKE_CURRENT_SOURCE_DIR}/data/i18n)
  set(_i18n_out ${CMAKE_CURRENT_BINARY_DIR}/i18n_fixtures)
  set(_i18n_outputs)
  foreach(lang de en ja nl)
    set(_mo ${_i18n_out}/${lang}/LC_MESSAGES/qvtest.mo)
    set(_endian)
    if(lang STREQUAL "nl")
      set(_endian --endianness=big)
    endif()
    add_custom_command(OUTPUT ${_mo}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${_i18n_out}/${lang}/LC_MESSAGES
      COMMAND ${MSGFMT_EXECUTABLE} ${_endian} -o ${_mo} ${_i18n_src}/${lang}.po
      DEPENDS ${_i18n_src}/${lang}.po
      VERBATIM)
    list(APPEND _i18n_outputs ${_mo})
  endforeach()
  add_custom_target(tessel_i18n_fixtures DEPENDS ${_i18n_outputs})
  add_dependencies(${_t} tessel_i18n_fixtures)
  target_compile_definitions(${_t} PRIVATE QV_I18N_FIXTURES="${_i18n_out}")
endif()
