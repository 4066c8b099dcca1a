# The built-in time zone table is generated from the committed zic input
# (libtessel/src/Util/tz/tzdata.zi), never read from the host's zone files,
# so that every build carries the same release.
find_package(Python3 REQUIRED COMPONENTS Interpreter)

set(QV_TZ_DIR ${CMAKE_CURRENT_LIST_DIR}/tz)
set(QV_TZ_TABLES ${CMAKE_CURRENT_BINARY_DIR}/generated/TzTables.cpp)
add_custom_command(
  OUTPUT ${QV_TZ_TABLES}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/generated
  COMMAND Python3::Interpreter ${QV_TZ_DIR}/gen_tztables.py ${QV_TZ_DIR}/tzdata.zi ${QV_TZ_TABLES}
  DEPENDS ${QV_TZ_DIR}/gen_tztables.py ${QV_TZ_DIR}/tzdata.zi
  COMMENT "Generating the built-in time zone table"
  VERBATIM)
target_sources(tessel PRIVATE ${QV_TZ_TABLES})
