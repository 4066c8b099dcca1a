# Run at every build by the qv_revision target: writes OUTPUT with the commit
# the sources are checked out at ("unknown" outside a git checkout). The file
# is rewritten only when the text changes, so that a rebuild of an unchanged
# checkout recompiles nothing and a new commit recompiles only its readers.
set(rev "")
if(GIT_EXECUTABLE)
  execute_process(COMMAND ${GIT_EXECUTABLE} -C ${SOURCE_DIR} rev-parse --verify -q HEAD
    OUTPUT_VARIABLE rev OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE rc ERROR_QUIET)
  if(NOT rc EQUAL 0)
    set(rev "")
  endif()
endif()
set(day "")
if(GIT_EXECUTABLE AND NOT rev STREQUAL "")
  # The commit's own date, not the clock's: the same tree builds the same
  # program.
  execute_process(COMMAND ${GIT_EXECUTABLE} -C ${SOURCE_DIR} log -1 --format=%cd --date=format:%Y-%m-%d HEAD
    OUTPUT_VARIABLE day OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE rc ERROR_QUIET)
  if(NOT rc EQUAL 0)
    set(day "")
  endif()
endif()
if(NOT day MATCHES "^[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]$")
  set(day "1970-01-01")
endif()
string(TOLOWER "${rev}" rev)
if(NOT rev MATCHES "^[0-9a-f]+$")
  set(rev "unknown")
endif()
set(content "#pragma once\n#define QV_GIT_COMMIT \"${rev}\"\n#define QV_GIT_DATE \"${day}\"\n")
set(old "")
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
endif()
if(NOT old STREQUAL content)
  file(WRITE ${OUTPUT} "${content}")
endif()
