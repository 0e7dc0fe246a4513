# The library's floors, checked at every build: a folder of corvsec/ may
# include its own headers and those of the floors below it, never a floor
# above it or one beside it. Run as
#   cmake -DSOURCE_DIR=<corvsec folder> -P layer_rule.cmake
# and fails with one line per include that breaks the rule.
#
cmake_minimum_required(VERSION 3.16)

# Each floor with the floors it may use (its own is always allowed).
set(floor_core "")
set(floor_crypto "core")
set(floor_files "core")
set(floor_device "core;crypto;files")
set(floor_store "core;crypto;files;device")
set(floor_token "core;crypto;files;device")
# families/ registers the device families: the one place that knows them all.
set(floor_families "core;crypto;files;device;store;token")
set(floor_api "core;crypto;files;device")
# Headers outside the floors: the C interface is the boundary's alone; the
# generated version header is core's.
set(outside_corvsec.h "families;api")
set(outside_corvsec_version.h "core;api")

set(floors core crypto files device store token families api)
set(broken "")
foreach(floor ${floors})
  file(GLOB sources ${SOURCE_DIR}/${floor}/*.h ${SOURCE_DIR}/${floor}/*.cpp)
  foreach(source ${sources})
    file(STRINGS ${source} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(line ${includes})
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\".*" "\\1" included "${line}")
      file(RELATIVE_PATH where ${SOURCE_DIR} ${source})
      if(included MATCHES "^([a-z_0-9]+)/")
        set(target ${CMAKE_MATCH_1})
        if(NOT target STREQUAL floor)
          if(NOT DEFINED floor_${target})
            list(APPEND broken "${where}: includes ${included}, which lies in no floor")
          elseif(NOT target IN_LIST floor_${floor})
            list(APPEND broken "${where}: includes ${included}: ${floor}/ may not use ${target}/")
          endif()
        endif()
      elseif(DEFINED outside_${included})
        if(NOT floor IN_LIST outside_${included})
          string(REPLACE ";" " and " users "${outside_${included}}")
          list(APPEND broken "${where}: includes ${included}, which only ${users} may use")
        endif()
      else()
        list(APPEND broken "${where}: includes \"${included}\", which names no floor")
      endif()
    endforeach()
  endforeach()
endforeach()

if(broken)
  list(JOIN broken "\n  " text)
  message(FATAL_ERROR "the library's floors are broken (see ARCHITECTURE.md):\n  ${text}")
endif()
