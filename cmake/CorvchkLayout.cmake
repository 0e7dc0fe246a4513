# Where things go, in the build tree and once installed, and the version
# header generated from the project version.
#
# The build tree mirrors the installed layout below the build folder: the
# programs in bin/, the library in bin/<the way from the installed bindir to
# the installed libdir>, so that the console's one RUNPATH, $ORIGIN/<that
# way>, finds the library in both, whatever CMAKE_INSTALL_LIBDIR says
# (lib, lib64, lib/x86_64-linux-gnu, ...).

file(RELATIVE_PATH CORVCHK_BIN_TO_LIB ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
if(CORVCHK_BIN_TO_LIB STREQUAL "")
  set(CORVCHK_BIN_TO_LIB ".")
endif()
set(CORVCHK_RUNPATH "$ORIGIN/${CORVCHK_BIN_TO_LIB}")

set(CORVCHK_BIN_DIR ${CMAKE_BINARY_DIR}/bin)
cmake_path(SET CORVCHK_LIB_DIR NORMALIZE "${CORVCHK_BIN_DIR}/${CORVCHK_BIN_TO_LIB}")
string(REGEX REPLACE "/$" "" CORVCHK_LIB_DIR "${CORVCHK_LIB_DIR}")
cmake_path(IS_PREFIX CMAKE_BINARY_DIR "${CORVCHK_LIB_DIR}" NORMALIZE lib_in_build_tree)
if(NOT lib_in_build_tree)
  message(FATAL_ERROR "CMAKE_INSTALL_LIBDIR (${CMAKE_INSTALL_FULL_LIBDIR}) lies too far from CMAKE_INSTALL_BINDIR "
                      "(${CMAKE_INSTALL_FULL_BINDIR}) for the build tree to mirror them")
endif()

# corvsec_version.h: CORVSEC_VERSION_MAJOR, _MINOR, _PATCH and CORVSEC_VERSION_TEXT.
set(CORVCHK_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
configure_file(${CMAKE_CURRENT_LIST_DIR}/corvsec_version.h.in ${CORVCHK_GENERATED_DIR}/corvsec_version.h @ONLY)

# Installs the target's file into `destination` (a GNUInstallDirs folder) as
# part of `component`, and strips its debug information there when
# CORVCHK_STRIP_INSTALL is on. The prefix and DESTDIR are those of the
# install run (cmake --install --prefix, dh_auto_install's staging folder).
function(corvchk_install_binary target kind destination component)
  install(TARGETS ${target} ${kind} DESTINATION ${destination} COMPONENT ${component} ${ARGN})
  if(NOT CORVCHK_STRIP_INSTALL OR NOT CMAKE_STRIP)
    return()
  endif()
  if(IS_ABSOLUTE "${destination}")
    set(folder "\$ENV{DESTDIR}${destination}")
  else()
    set(folder "\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${destination}")
  endif()
  install(CODE "
    set(installed \"${folder}/$<TARGET_FILE_NAME:${target}>\")
    execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-debug \"\${installed}\" RESULT_VARIABLE stripped)
    if(NOT stripped EQUAL 0)
      message(FATAL_ERROR \"cannot strip \${installed}\")
    endif()"
    COMPONENT ${component})
endfunction()
