# The RegEx test drives the core matcher with match blocks of its own, which
# also checks that the public header agrees with pcre2.h.
qv_test_target(_t tessel_RegEx_test)
if(_t)
  target_link_libraries(${_t} PRIVATE PkgConfig::PCRE2)
endif()
