# What every test of the program may need: the program itself, to run it as
# its users do, and the database driver modules of the build tree.
file(GLOB_RECURSE _qv_program_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
foreach(src ${_qv_program_tests})
  get_filename_component(name ${src} NAME_WE)
  if(TARGET qv_${name})
    target_compile_definitions(qv_${name} PRIVATE
      QUINTOVALE_BIN="$<TARGET_FILE:quintovale>"
      QV_DB_DRIVER_BUILD_DIR="${QV_DB_DRIVER_BUILD_DIR}")
    add_dependencies(qv_${name} quintovale db_sqlite)
  endif()
endforeach()
