# The RegEx test drives the core matcher with match blocks of its own, which
# also checks that the public header agrees with pcre2.h.
if(TARGET tessel_RegEx_test)
  target_link_libraries(tessel_RegEx_test PRIVATE PkgConfig::PCRE2)
endif()
