# The version test compares the table with what the libraries themselves
# report, so it links them directly.
if(TARGET tessel_Versions_test)
  target_link_libraries(tessel_Versions_test PRIVATE
    CURL::libcurl OpenSSL::Crypto PkgConfig::PCRE2 SQLite::SQLite3 ZLIB::ZLIB qv::ev)
endif()
