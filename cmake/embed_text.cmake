# Writes OUTPUT, a C++ header that holds the text of the file INPUT as
# `inline constexpr std::string_view NAME` in the namespace NAMESPACE. Runs at build time
# (cmake -P), so the text stays a file of its own language in the tree, and the program carries it
# without reading anything at run time. The text goes into a raw string literal, so the generated
# header reads as the text itself.
foreach(var INPUT OUTPUT NAMESPACE NAME)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "embed_text: ${var} is not given")
  endif()
endforeach()
file(READ "${INPUT}" text)
set(delimiter "embedded_text")
string(FIND "${text}" ")${delimiter}\"" inside)
if(NOT inside EQUAL -1)
  message(FATAL_ERROR "embed_text: ${INPUT} holds the end of the literal: )${delimiter}\"")
endif()
file(RELATIVE_PATH source "${CMAKE_CURRENT_LIST_DIR}/.." "${INPUT}")
file(WRITE "${OUTPUT}"
     "// Generated at build time from ${source}. Do not edit.\n"
     "#pragma once\n"
     "#include <string_view>\n\n"
     "namespace ${NAMESPACE} {\n"
     "inline constexpr std::string_view ${NAME} = R\"${delimiter}(${text})${delimiter}\";\n"
     "}  // namespace ${NAMESPACE}\n")
