# cmake -DIN=media_types.txt -DOUT=table.cpp -P media_types_table.cmake
# Writes the table of (extension, media type) pairs sorted by lower-case extension; an extension
# listed under several types keeps the first. Types are written in lower case.
file(STRINGS "${IN}" lines)
set(exts "")
foreach(line IN LISTS lines)
  if(line MATCHES "^[ \t]*#" OR line MATCHES "^[ \t]*$")
    continue()
  endif()
  string(REGEX REPLACE "[ \t]+" ";" fields "${line}")
  list(LENGTH fields count)
  if(count LESS 2)
    continue()
  endif()
  list(POP_FRONT fields type)
  string(TOLOWER "${type}" type)
  if(NOT type MATCHES "^[a-z0-9!#$&^_.+-]+/[a-z0-9!#$&^_.+-]+$")
    continue()
  endif()
  foreach(ext IN LISTS fields)
    string(TOLOWER "${ext}" ext)
    if(NOT ext MATCHES "^[a-z0-9_+~%-]+$")
      continue()
    endif()
    if(NOT DEFINED "type_of_${ext}")
      set("type_of_${ext}" "${type}")
      list(APPEND exts "${ext}")
    endif()
  endforeach()
endforeach()
list(SORT exts COMPARE STRING)
set(body "")
foreach(ext IN LISTS exts)
  string(APPEND body "    {\"${ext}\", \"${type_of_${ext}}\"},\n")
endforeach()
list(LENGTH exts n)
file(WRITE "${OUT}.tmp"
"// Generated from src/transfers/gen/media_types.txt; do not edit.\n"
"#include \"transfers/media_types.hpp\"\n\n"
"namespace ostrel::transfers {\n\n"
"const MediaTypeEntry kMediaTypeTable[] = {\n${body}};\n"
"const std::size_t kMediaTypeTableSize = ${n};\n\n"
"}  // namespace ostrel::transfers\n")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
