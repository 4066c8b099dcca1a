# The HTTP client, mail and crash-report tests talk to Python peers (HTTP(S)
# server, scripted SMTP server) and read mails back with Python's email
# package. Debian's interpreter carries the packages they need, so it comes
# first.
if(QV_BUILD_TESTS)
  find_program(QV_HTTPCLIENT_PYTHON NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
  if(NOT QV_HTTPCLIENT_PYTHON)
    find_program(QV_HTTPCLIENT_PYTHON NAMES python3 REQUIRED)
  endif()
  file(GLOB _httpclient_tests CONFIGURE_DEPENDS
    ${CMAKE_CURRENT_SOURCE_DIR}/HttpClient*_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/Mail*_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/CrashReport*_test.cpp)
  foreach(src ${_httpclient_tests})
    get_filename_component(name ${src} NAME_WE)
    qv_test_target(_t tessel_${name})
    if(_t)
      target_compile_definitions(${_t} PRIVATE QV_HTTPCLIENT_PYTHON="${QV_HTTPCLIENT_PYTHON}")
      target_link_libraries(${_t} PRIVATE CURL::libcurl)
    endif()
  endforeach()
endif()

# A supervisor with a failing managed child, reporting its crashes; forks
# and crashes happen in it, never in a test runner's own process.
if(QV_BUILD_TESTS)
  add_executable(crash_report_helper ${CMAKE_CURRENT_LIST_DIR}/httpclient/crash_helper.cpp)
  qv_link_tessel(crash_report_helper)
  qv_test_target(_t tessel_CrashReport_test)
  if(_t)
    target_compile_definitions(${_t} PRIVATE
      QV_CRASH_HELPER="$<TARGET_FILE:crash_report_helper>")
    add_dependencies(${_t} crash_report_helper)
  endif()
endif()
