# The version test compares the table with what the libraries themselves
# report, so it links them directly.
qv_test_target(_t tessel_Versions_test)
if(_t)
  target_link_libraries(${_t} PRIVATE
    CURL::libcurl OpenSSL::Crypto PkgConfig::PCRE2 SQLite::SQLite3 ZLIB::ZLIB qv::ev)
endif()
