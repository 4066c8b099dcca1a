# The hooks the panel process installs at start (tests/ServiceHooks.cpp),
# in every program of the panel's tests. Compiled once and linked as an
# object into each: its headers reach deep into the services, and a copy
# per program was a second of CPU each, twenty times over.
if(NOT TARGET qv_service_hooks)
  add_library(qv_service_hooks OBJECT ${CMAKE_CURRENT_SOURCE_DIR}/ServiceHooks.cpp)
  target_link_libraries(qv_service_hooks PRIVATE qvpanel qvcommon tessel)
  target_compile_options(qv_service_hooks PRIVATE ${QV_TEST_COMPILE_OPTIONS})
  _qv_test_debug_level(qv_service_hooks)
endif()
get_property(_qv_hook_targets DIRECTORY PROPERTY BUILDSYSTEM_TARGETS)
foreach(_t ${_qv_hook_targets})
  if(_t MATCHES "^qv_.*_tests$")
    # An object library's objects are linked in whole, so the installer's
    # static initialiser stays even though nothing refers to it.
    target_link_libraries(${_t} PRIVATE qv_service_hooks)
  endif()
endforeach()
