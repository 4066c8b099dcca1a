# The standard headers and JSON that most of the panel's code includes (a
# panel unit of a hundred lines is 100k lines after preprocessing, nine
# tenths of them these) are parsed once per library into a precompiled
# header instead of once per unit. Loading that header (100 MB) costs a unit
# 2-3 s of CPU, about what parsing JSON does: it pays only in libraries
# where most units include JSON. Only system headers go
# in, so that editing our own headers never rebuilds it; a unit still
# includes what it uses (configure with QV_PRECOMPILE_HEADERS=OFF to check).
# The test programs have their own shared header (QvTesting.cmake).
option(QV_PRECOMPILE_HEADERS "Precompile the common system headers of the libraries" ON)

set(QV_CODE_PCH_HEADERS
  <nlohmann/json.hpp>
  <algorithm> <atomic> <chrono> <cstdint> <cstring> <filesystem> <fstream> <functional>
  <map> <memory> <mutex> <optional> <ranges> <set> <sstream> <stdexcept> <string>
  <string_view> <unordered_map> <variant> <vector>)

# qv_precompile_common_headers(<target>...): the libraries named get the
# shared set of precompiled headers. Generated sources (parsers) keep their
# own order of includes: mark them SKIP_PRECOMPILE_HEADERS.
function(qv_precompile_common_headers)
  if(NOT QV_PRECOMPILE_HEADERS)
    return()
  endif()
  foreach(target ${ARGN})
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY")
      continue()
    endif()
    target_precompile_headers(${target} PRIVATE ${QV_CODE_PCH_HEADERS})
    # Lets ccache's preprocessor mode cache the units that use it.
    target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-fpch-preprocess>)
  endforeach()
endfunction()
