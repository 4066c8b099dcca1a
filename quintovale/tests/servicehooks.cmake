# The hooks the panel process installs at start (tests/ServiceHooks.cpp),
# in every program of the panel's tests.
get_property(_qv_hook_targets DIRECTORY PROPERTY BUILDSYSTEM_TARGETS)
foreach(_t ${_qv_hook_targets})
  if(_t MATCHES "^qv_.*_tests$")
    target_sources(${_t} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/ServiceHooks.cpp)
  endif()
endforeach()
set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/ServiceHooks.cpp PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
