# The fixtures of these programs make users and log in for most of their
# cases, and at the product's cost of a password hash (0.1-0.2 s of CPU
# each) hashing was the largest part of their CPU: the SQLite cases of
# qv_Objects_tests took 69 s of CPU with it and 39 s without. None of their
# cases measures the hash; those that do keep the product's cost: the login
# service's answer times and saturated hash threads (qv_Session_tests), the
# stored count of the panel's own reset (PwReset_test), and the hash's own
# tests, which give their counts explicitly. Programs whose hashes are made
# by the panel they start gain nothing from it and are not listed.
foreach(_t qv_Objects_tests qv_OAuth_tests)
  if(TARGET ${_t})
    target_sources(${_t} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/CheapPasswordHashes.cpp)
  endif()
endforeach()
set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/CheapPasswordHashes.cpp PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
