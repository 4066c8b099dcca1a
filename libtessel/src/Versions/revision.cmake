# Run at build time by the tessel_revision target: writes OUTPUT with the
# release text and the first eight digits of the checked-out revision
# (zeros when the sources are not a git checkout).
set(rev "")
if(GIT_EXECUTABLE)
  execute_process(COMMAND ${GIT_EXECUTABLE} -C ${SOURCE_DIR} rev-parse HEAD
    OUTPUT_VARIABLE rev OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE rc ERROR_QUIET)
  if(NOT rc EQUAL 0)
    set(rev "")
  endif()
endif()
string(TOLOWER "${rev}" rev)
if(rev MATCHES "^[0-9a-f]+$")
  string(SUBSTRING "${rev}" 0 8 rev)
endif()
if(NOT rev MATCHES "^[0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f]$")
  set(rev "00000000")
endif()
set(content "#pragma once\n#define TESSEL_RELEASE_VERSION \"${RELEASE}\"\n#define TESSEL_COMMIT_HASH \"${rev}\"\n")
set(old "")
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
endif()
if(NOT old STREQUAL content)
  file(WRITE ${OUTPUT} "${content}")
endif()
