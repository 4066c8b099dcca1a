# Database layer: the scanner and parser of the portable SQL dialect, and the
# driver modules that db_drv_load opens by name ("db_<name>.so").

find_package(FLEX REQUIRED)
find_package(BISON 3.6 REQUIRED)

set(QV_DB_SQL_DIR ${CMAKE_CURRENT_SOURCE_DIR}/src/DB/sql)
set(QV_DB_GEN_DIR ${CMAKE_CURRENT_BINARY_DIR}/DB/sql)
file(MAKE_DIRECTORY ${QV_DB_GEN_DIR})

bison_target(QvSqlGrammar ${QV_DB_SQL_DIR}/sql_grammar.y ${QV_DB_GEN_DIR}/sql_grammar.cpp
  DEFINES_FILE ${QV_DB_GEN_DIR}/sql_grammar.hpp
  COMPILE_FLAGS "-Wall")
flex_target(QvSqlScanner ${QV_DB_SQL_DIR}/sql_scanner.l ${QV_DB_GEN_DIR}/sql_scanner.cpp)
add_flex_bison_dependency(QvSqlScanner QvSqlGrammar)

target_sources(tessel PRIVATE ${BISON_QvSqlGrammar_OUTPUTS} ${FLEX_QvSqlScanner_OUTPUTS})
target_include_directories(tessel PRIVATE ${QV_DB_GEN_DIR})
# Generated code: its warnings are not ours to fix.
set_source_files_properties(${BISON_QvSqlGrammar_OUTPUTS} ${FLEX_QvSqlScanner_OUTPUTS}
  PROPERTIES COMPILE_OPTIONS "-Wno-unused-function;-Wno-sign-compare;-Wno-unused-parameter;-Wno-register"
             SKIP_PRECOMPILE_HEADERS ON SKIP_UNITY_BUILD_INCLUSION ON)

# Where an installed system keeps its driver modules; db_drv_set_default_dir
# changes it at run time.
set(QV_DB_DRIVER_DIR "/usr/lib/quintovale" CACHE PATH "Directory of the database driver modules")
set_property(SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/src/DB/db_drv.cpp APPEND PROPERTY
  COMPILE_DEFINITIONS QV_DB_DRIVER_DIR="${QV_DB_DRIVER_DIR}")

# Driver modules land here in the build tree; tests and benchmarks load them
# from this directory.
set(QV_DB_DRIVER_BUILD_DIR ${CMAKE_BINARY_DIR}/drivers CACHE INTERNAL "")

# qv_add_db_driver(<target> <module name> <sources> [DEFINES ...]): a driver
# module "db_<name>.so". It does not link libtessel: the core's functions come
# from the process that loads it, which lets libtessel depend on its drivers
# so that building the library always builds them too.
function(qv_add_db_driver target name)
  cmake_parse_arguments(DRV "" "OUTPUT_DIRECTORY" "SOURCES;DEFINES;LIBRARIES" ${ARGN})
  if(NOT DRV_OUTPUT_DIRECTORY)
    set(DRV_OUTPUT_DIRECTORY ${QV_DB_DRIVER_BUILD_DIR})
  endif()
  add_library(${target} MODULE ${DRV_SOURCES})
  set_target_properties(${target} PROPERTIES
    PREFIX ""
    OUTPUT_NAME db_${name}
    SUFFIX ".so"
    LIBRARY_OUTPUT_DIRECTORY ${DRV_OUTPUT_DIRECTORY}
    CXX_VISIBILITY_PRESET hidden)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/libtessel/include)
  target_compile_definitions(${target} PRIVATE ${DRV_DEFINES})
  target_link_libraries(${target} PRIVATE ${DRV_LIBRARIES})
  # Its own entry points bind inside the module, whatever else the process
  # has loaded under the same names.
  target_link_options(${target} PRIVATE -Wl,-Bsymbolic)
endfunction()

qv_add_db_driver(db_sqlite sqlite
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/src/DB/drivers/sqlite/db_sqlite.cc
  LIBRARIES SQLite::SQLite3)
add_dependencies(tessel db_sqlite)
install(TARGETS db_sqlite LIBRARY DESTINATION ${QV_DB_DRIVER_DIR})

# The MySQL/MariaDB driver opens Connector/C at run time ("libmariadb.so" in
# the driver directory, as the program library directory holds it on an
# installed system); it needs only the library's headers to build.
find_path(QV_MARIADB_INCLUDE_DIR mysql.h PATH_SUFFIXES mariadb REQUIRED)
find_library(QV_MARIADB_LIBRARY mariadb REQUIRED)
qv_add_db_driver(db_mysql mysql
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/src/DB/drivers/mysql/db_mysql.cc
          ${CMAKE_CURRENT_SOURCE_DIR}/src/DB/drivers/mysql/mysql_values.cc
          ${CMAKE_CURRENT_SOURCE_DIR}/src/DB/drivers/mysql/mysql_support.cc)
target_include_directories(db_mysql PRIVATE ${QV_MARIADB_INCLUDE_DIR})
add_custom_command(TARGET db_mysql POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E create_symlink ${QV_MARIADB_LIBRARY} ${QV_DB_DRIVER_BUILD_DIR}/libmariadb.so
  VERBATIM)
add_dependencies(tessel db_mysql)
install(TARGETS db_mysql LIBRARY DESTINATION ${QV_DB_DRIVER_DIR})
# An installed system finds the client library next to the driver, too.
install(CODE "file(CREATE_LINK \"${QV_MARIADB_LIBRARY}\" \"\$ENV{DESTDIR}${QV_DB_DRIVER_DIR}/libmariadb.so\" SYMBOLIC)")
