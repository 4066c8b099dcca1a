# What every test of the program may need: the program itself, to run it as
# its users do, and the database driver modules of the build tree.
file(GLOB_RECURSE _qv_program_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
foreach(src ${_qv_program_tests})
  get_filename_component(name ${src} NAME_WE)
  qv_test_target(_t qv_${name})
  if(_t)
    target_compile_definitions(${_t} PRIVATE
      QUINTOVALE_BIN="$<TARGET_FILE:quintovale>"
      QV_DB_DRIVER_BUILD_DIR="${QV_DB_DRIVER_BUILD_DIR}")
    add_dependencies(${_t} quintovale db_sqlite)
  endif()
endforeach()
