# Writes OUTPUT, a header with each of the text files in INPUTS (name=path
# pairs, separated by commas) as a string constant k<name> in NAMESPACE
# (fw::scripts unless named), each in a raw string that ends with )DELIM"
# (JS unless named).
#   cmake -DOUTPUT=... -DINPUTS=Bridge=bridge.js,Call=call.js -P embed.cmake
if(NOT NAMESPACE)
  set(NAMESPACE fw::scripts)
endif()
if(NOT DELIM)
  set(DELIM JS)
endif()
set(body "#pragma once\n// Generated at build time from text files of the source tree.\n")
string(APPEND body "#include <string_view>\n\nnamespace ${NAMESPACE} {\n")
string(REPLACE "," ";" pairs "${INPUTS}")
foreach(pair IN LISTS pairs)
  string(REPLACE "=" ";" parts "${pair}")
  list(GET parts 0 name)
  list(GET parts 1 path)
  file(READ "${path}" text)
  string(FIND "${text}" ")${DELIM}\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${path} holds the raw-string end )${DELIM}\"")
  endif()
  string(APPEND body "\ninline constexpr std::string_view k${name} = R\"${DELIM}(${text})${DELIM}\";\n")
endforeach()
string(APPEND body "\n}  // namespace ${NAMESPACE}\n")
file(WRITE "${OUTPUT}.tmp" "${body}")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
