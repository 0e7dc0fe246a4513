# The operations of the interface, read from the declarations of
# seclib/corvsec.h, and what is made from them:
#   CORVSEC_OPERATIONS  the 28 names, in the header's order
#   CORVSEC_DEF_FILE    (Windows) the module-definition file that exports
#                       exactly these names, undecorated, from corvsec.dll
include_guard(GLOBAL)

file(STRINGS ${CMAKE_SOURCE_DIR}/seclib/corvsec.h operation_lines
     REGEX "^CORVSEC_API void CORVSEC_CALL [A-Z_0-9]+\\(")
set(CORVSEC_OPERATIONS "")
foreach(line ${operation_lines})
  string(REGEX REPLACE "^CORVSEC_API void CORVSEC_CALL ([A-Z_0-9]+)\\(.*" "\\1" operation "${line}")
  list(APPEND CORVSEC_OPERATIONS ${operation})
endforeach()
list(LENGTH CORVSEC_OPERATIONS operation_count)
if(NOT operation_count EQUAL 28)
  message(FATAL_ERROR "seclib/corvsec.h declares ${operation_count} operations, not 28")
endif()

if(WIN32)
  set(CORVSEC_DEF_FILE ${CMAKE_BINARY_DIR}/generated/corvsec.def)
  string(REPLACE ";" "\n  " def_exports "${CORVSEC_OPERATIONS}")
  file(CONFIGURE OUTPUT ${CORVSEC_DEF_FILE}
       CONTENT "; Generated from seclib/corvsec.h: the exports of corvsec.dll.\nLIBRARY corvsec.dll\nEXPORTS\n  ${def_exports}\n")
endif()
