# Helper processes of the start-up, PID file, shared memory, user switching
# and child manager tests: whatever forks, detaches, switches ids or sends
# signals runs in them, never in a test runner's own process.
if(NOT QV_BUILD_TESTS)
  return()
endif()

set(QV_DAEMON_HELPERS ${CMAKE_CURRENT_LIST_DIR}/daemon_helpers)

add_executable(daemon_helper ${QV_DAEMON_HELPERS}/daemon_helper.cpp)
qv_link_tessel(daemon_helper)

# Defines open() itself to swap files under the PID file code's feet.
add_executable(pid_race_helper ${QV_DAEMON_HELPERS}/pid_race_helper.cpp)
qv_link_tessel(pid_race_helper)
target_link_libraries(pid_race_helper PRIVATE ${CMAKE_DL_LIBS})

add_executable(child_helper ${QV_DAEMON_HELPERS}/child_helper.cpp)
qv_link_tessel(child_helper)

foreach(test Daemon Pid SharedMemory ChangeUser ChildManager)
  qv_test_target(_t tessel_${test}_test)
  if(_t)
    target_include_directories(${_t} PRIVATE ${QV_DAEMON_HELPERS})
    target_compile_definitions(${_t} PRIVATE
      QV_DAEMON_HELPER="$<TARGET_FILE:daemon_helper>"
      QV_PID_RACE_HELPER="$<TARGET_FILE:pid_race_helper>"
      QV_CHILD_HELPER="$<TARGET_FILE:child_helper>")
    add_dependencies(${_t} daemon_helper pid_race_helper child_helper)
  endif()
endforeach()

# The cases that wait out real grace periods (the 10-second SIGKILL
# escalation, the 15-second stop timeout) live in their own executable with
# the label "slow"; CI runs them like every other test.
add_executable(tessel_daemon_slow ${QV_DAEMON_HELPERS}/slow_cases.cpp)
target_include_directories(tessel_daemon_slow PRIVATE ${QV_DAEMON_HELPERS})
qv_link_tessel(tessel_daemon_slow)
target_link_libraries(tessel_daemon_slow PRIVATE GTest::gtest GTest::gtest_main Threads::Threads)
target_compile_definitions(tessel_daemon_slow PRIVATE
  QV_DAEMON_HELPER="$<TARGET_FILE:daemon_helper>"
  QV_CHILD_HELPER="$<TARGET_FILE:child_helper>")
add_dependencies(tessel_daemon_slow daemon_helper child_helper)
gtest_discover_tests(tessel_daemon_slow
  DISCOVERY_TIMEOUT 60
  PROPERTIES TIMEOUT 300 LABELS slow)
set_property(GLOBAL APPEND PROPERTY QV_GTEST_PROGRAMS tessel_daemon_slow)
