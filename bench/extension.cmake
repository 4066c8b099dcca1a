# The extension benchmark runs the site builder of the test tree.
if(TARGET extension_bench)
  target_compile_definitions(extension_bench PRIVATE QV_TEST_SOURCE_DIR="${PROJECT_SOURCE_DIR}/quintovale/tests")
endif()
