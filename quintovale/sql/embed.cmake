# Writes the schema file into a C++ source as one string constant:
#   cmake -DIN=<schema.sql> -DOUT=<source.cpp> -P embed.cmake
file(READ "${IN}" QV_SCHEMA_TEXT)
string(FIND "${QV_SCHEMA_TEXT}" ")qvschema\"" QV_SCHEMA_CLASH)
if(NOT QV_SCHEMA_CLASH EQUAL -1)
  message(FATAL_ERROR "${IN} holds the end marker of the embedded text")
endif()
file(WRITE "${OUT}.tmp"
  "// Made from quintovale/sql/schema.sql at build time.\n"
  "#include \"server/Maintenance/DbSchema.h\"\n\n"
  "const char* const DbSchema::schemaText = R\"qvschema(${QV_SCHEMA_TEXT})qvschema\";\n")
file(RENAME "${OUT}.tmp" "${OUT}")
