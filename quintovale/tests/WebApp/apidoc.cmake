# The REST API document: against the routes (the route tables of the tree,
# the archive the build packs) and against the OpenAPI 3.1 schema.
qv_test_target(_t qv_ApiDocument_test)
if(_t)
  add_dependencies(${_t} qvres)
  target_compile_definitions(${_t} PRIVATE QV_REST_SOURCE_DIR="${PROJECT_SOURCE_DIR}/quintovale/src/server/Rest"
    PANEL_TEST_RESOURCES="${QV_RES_DIR}")
endif()
# Debian 12 packages no OpenAPI validator: the document is checked with
# Debian's python3-jsonschema against the OpenAPI Initiative's schema of
# 3.1 documents (its 2022-10-07 version, kept beside the test).
add_test(NAME WebApp.ApiDocumentSchema
  COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/WebApp/apidoc_check.py ${QV_API_DOCUMENT}
          ${CMAKE_CURRENT_SOURCE_DIR}/WebApp/openapi-3.1.schema.json)
