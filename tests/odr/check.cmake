# Compiles the probes with the libraries' compile options and links them as ostrel_odr_check links
# the libraries: two identical definitions of one qualified name must link, two different ones must fail
# with the one-definition diagnostic.
#   cmake -DCXX=... -DCXX_FLAGS=... -DCOMPILE_OPTIONS=... -DLINK_OPTIONS=... -DSRC=... -DWORK=... -P check.cmake
separate_arguments(cxx_flags UNIX_COMMAND "${CXX_FLAGS}")
separate_arguments(compile_options UNIX_COMMAND "${COMPILE_OPTIONS}")
separate_arguments(link_options UNIX_COMMAND "${LINK_OPTIONS}")
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
foreach(unit probe_a probe_same probe_other)
  execute_process(COMMAND ${CXX} ${cxx_flags} -std=c++23 ${compile_options} -c "${SRC}/${unit}.cpp" -o "${WORK}/${unit}.o"
    RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "compiling ${unit}.cpp failed: ${err}")
  endif()
endforeach()

function(link out)
  execute_process(COMMAND ${CXX} ${link_options} ${ARGN} -o "${WORK}/${out}.o"
    RESULT_VARIABLE rc OUTPUT_VARIABLE out_text ERROR_VARIABLE err_text)
  set(link_rc ${rc} PARENT_SCOPE)
  set(link_text "${out_text}${err_text}" PARENT_SCOPE)
endfunction()

link(same "${WORK}/probe_a.o" "${WORK}/probe_same.o")
if(NOT link_rc EQUAL 0)
  message(FATAL_ERROR "one type defined alike in two units was refused:\n${link_text}")
endif()
link(other "${WORK}/probe_a.o" "${WORK}/probe_other.o")
if(link_rc EQUAL 0)
  message(FATAL_ERROR "two different types of ostrel::OdrProbe linked without an error")
endif()
if(NOT link_text MATCHES "OdrProbe.*violates the C\\+\\+ One Definition Rule")
  message(FATAL_ERROR "the link failed, but not on the two types:\n${link_text}")
endif()
message(STATUS "two types of one qualified name fail the link:\n${link_text}")
