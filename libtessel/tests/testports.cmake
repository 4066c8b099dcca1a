# The ports the test scripts hand their servers (testports.py).
add_test(NAME testports_cases
         COMMAND ${QV_TEST_LAUNCHER} ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/testports_test.py)
