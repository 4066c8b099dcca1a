# The library's own version text and the source revision it is built from,
# written into a private header. The revision is read at every build, not
# only at configure time, and the header is rewritten only when it changes,
# so that an unchanged checkout recompiles nothing.
set(TESSEL_RELEASE_VERSION "0.9.1")
find_package(Git QUIET)
set(_tessel_rev_dir ${CMAKE_CURRENT_BINARY_DIR}/versions_generated)
set(_tessel_rev_header ${_tessel_rev_dir}/tessel_revision.h)
add_custom_target(tessel_revision
  COMMAND ${CMAKE_COMMAND}
          -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
          -DGIT_EXECUTABLE=${GIT_EXECUTABLE}
          -DRELEASE=${TESSEL_RELEASE_VERSION}
          -DOUTPUT=${_tessel_rev_header}
          -P ${CMAKE_CURRENT_LIST_DIR}/revision.cmake
  BYPRODUCTS ${_tessel_rev_header}
  VERBATIM)
add_dependencies(tessel tessel_revision)
target_include_directories(tessel PRIVATE ${_tessel_rev_dir})
