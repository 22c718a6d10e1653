# The engine's floors, checked from the sources: a file below engine/<component>/ may include
# its own component's headers and those of components beneath it (the order of
# VARNHOLT_COMPONENTS, lowest first), never one above or beside it, and never by a relative
# path that climbs out of its folder.
#
#   cmake -DENGINE_ROOT=<engine folder> -DCOMPONENTS="a;b;c" -P check_layering.cmake
#       fails (non-zero exit) listing every include against the order.
#   cmake -DENGINE_ROOT=<engine folder> -DCOMPONENTS="a;b;c" -DSCRATCH=<folder> -DSELF_TEST=ON -P ...
#       proves the check can fail: copies the engine, plants one upward and one sideways
#       include, and fails unless the check refuses exactly those two.

cmake_minimum_required(VERSION 3.25)

function(find_violations root components out_var)
  set(violations "")
  list(LENGTH components count)
  foreach(component IN LISTS components)
    list(FIND components ${component} rank)
    file(GLOB_RECURSE files "${root}/${component}/*.h" "${root}/${component}/*.cc")
    foreach(file IN LISTS files)
      file(STRINGS "${file}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]")
      foreach(line IN LISTS lines)
        string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[\"<]([^\">]*)[\">].*$" "\\1" target "${line}")
        file(RELATIVE_PATH shown "${root}" "${file}")
        if(target MATCHES "^\\.\\./" OR target MATCHES "/\\.\\./")
          list(APPEND violations "${shown}: relative include ${target}")
          continue()
        endif()
        string(REGEX MATCH "^[a-z_]+/" first "${target}")
        if(first STREQUAL "")
          continue()
        endif()
        string(REGEX REPLACE "/$" "" first "${first}")
        list(FIND components ${first} target_rank)
        if(target_rank LESS 0)
          continue()
        endif()
        if(target_rank GREATER rank)
          list(APPEND violations "${shown}: ${component} includes ${target} (${first} lies above it)")
        endif()
      endforeach()
    endforeach()
  endforeach()
  set(${out_var} "${violations}" PARENT_SCOPE)
endfunction()

if(NOT ENGINE_ROOT OR NOT COMPONENTS)
  message(FATAL_ERROR "ENGINE_ROOT and COMPONENTS are required")
endif()

if(SELF_TEST)
  file(REMOVE_RECURSE "${SCRATCH}")
  file(COPY "${ENGINE_ROOT}/" DESTINATION "${SCRATCH}")
  list(GET COMPONENTS 0 lowest)
  list(GET COMPONENTS -1 highest)
  list(LENGTH COMPONENTS count)
  math(EXPR middle_index "${count} / 2")
  list(GET COMPONENTS ${middle_index} middle)
  # An upward include in the lowest floor and a relative climb in the middle one.
  file(WRITE "${SCRATCH}/${lowest}/zz_planted_up.cc" "#include \"${highest}/anything.h\"\n")
  file(WRITE "${SCRATCH}/${middle}/zz_planted_climb.h" "#include \"../${highest}/anything.h\"\n")
  find_violations("${SCRATCH}" "${COMPONENTS}" planted)
  list(LENGTH planted found)
  string(FIND "${planted}" "zz_planted_up.cc" up_seen)
  string(FIND "${planted}" "zz_planted_climb.h" climb_seen)
  file(REMOVE_RECURSE "${SCRATCH}")
  if(NOT found EQUAL 2 OR up_seen LESS 0 OR climb_seen LESS 0)
    message(FATAL_ERROR "the layering check did not refuse exactly the planted includes: ${planted}")
  endif()
  message(STATUS "layering check refused both planted includes")
  return()
endif()

find_violations("${ENGINE_ROOT}" "${COMPONENTS}" violations)
if(violations)
  list(JOIN violations "\n  " shown)
  message(FATAL_ERROR "includes against the engine's order:\n  ${shown}")
endif()
message(STATUS "every engine include follows the order")
