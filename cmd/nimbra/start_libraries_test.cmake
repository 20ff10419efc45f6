# Fails unless the executable needs the C library alone (and the dynamic
# loader that is mapped into every process anyway). Every other library a
# start would load and bind before main costs every start of nimbra, a host's
# relay above all: libcrypto, liburiparser and libm are opened on the first
# call of one of their functions instead (internal/libcrypto,
# internal/liburiparser, internal/libm), which only holds while every one of
# their functions the code calls is listed there.
#
# cmake -DOBJDUMP=<objdump> -DEXECUTABLE=<nimbra> -P start_libraries_test.cmake
execute_process(COMMAND ${OBJDUMP} -p ${EXECUTABLE} OUTPUT_VARIABLE dump RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cannot read the dynamic section of ${EXECUTABLE}")
endif()
string(REGEX MATCHALL "NEEDED +[^ \n]+" needed "${dump}")
set(others "")
foreach(entry IN LISTS needed)
  string(REGEX REPLACE "NEEDED +" "" library "${entry}")
  if(NOT library MATCHES "^(libc\\.so\\.[0-9]+|ld-linux[-a-z0-9_]*\\.so\\.[0-9]+)$")
    list(APPEND others ${library})
  endif()
endforeach()
if(NOT needed)
  message(FATAL_ERROR "${EXECUTABLE} lists no needed library at all: not the dynamically linked executable expected")
endif()
if(others)
  list(JOIN others ", " named)
  message(FATAL_ERROR "${EXECUTABLE} needs ${named} at every start; give the functions it calls from there "
                      "their on-first-use definitions (see nm -D --undefined-only)")
endif()
