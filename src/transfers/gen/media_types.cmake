# Upload content types: the sorted table of media types by file extension, generated at build time
# from media_types.txt into the transfers library (nothing is read at run time).
set(OSTREL_MEDIA_TYPES_SRC ${CMAKE_CURRENT_LIST_DIR}/media_types.txt)
set(OSTREL_MEDIA_TYPES_CPP ${CMAKE_BINARY_DIR}/generated/media_types_table.cpp)
add_custom_command(
  OUTPUT ${OSTREL_MEDIA_TYPES_CPP}
  COMMAND ${CMAKE_COMMAND} -DIN=${OSTREL_MEDIA_TYPES_SRC} -DOUT=${OSTREL_MEDIA_TYPES_CPP}
          -P ${CMAKE_CURRENT_LIST_DIR}/media_types_table.cmake
  DEPENDS ${OSTREL_MEDIA_TYPES_SRC} ${CMAKE_CURRENT_LIST_DIR}/media_types_table.cmake
  COMMENT "Generating the media-type table"
  VERBATIM)
target_sources(ostrel_transfers PRIVATE ${OSTREL_MEDIA_TYPES_CPP})
set_source_files_properties(${OSTREL_MEDIA_TYPES_CPP} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON
                            SKIP_PRECOMPILE_HEADERS ON)
