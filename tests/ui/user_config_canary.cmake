# The stand-in for the user's configuration folder that the UI tests run with (CTest gives them
# XDG_CONFIG_HOME): MODE=setup writes FOLDER as a user's would look, with a stored default
# save path and the file dialogs' state; MODE=check fails when a program changed, added or
# removed anything in it. A test keeps its settings in a folder of its own
# (usePrivateConfigFolder, tests/ui/ui_test_env.h), so a test run never changes a user's.
#
#   cmake -DMODE=setup|check -DFOLDER=<folder> -P user_config_canary.cmake
cmake_minimum_required(VERSION 3.25)

set(expected_files "QtProject.conf;Varnholt/Varnholt.ini")
set(content_QtProject.conf "[FileDialog]\nlastVisited=file:///home/technician/cases\n")
set(content_Varnholt/Varnholt.ini "[General]\ndefault_save_path=/home/technician/exports\n")

if(NOT FOLDER)
  message(FATAL_ERROR "FOLDER is required")
endif()

if(MODE STREQUAL "setup")
  file(REMOVE_RECURSE "${FOLDER}")
  foreach(name IN LISTS expected_files)
    file(WRITE "${FOLDER}/${name}" "${content_${name}}")
  endforeach()
elseif(MODE STREQUAL "check")
  file(GLOB_RECURSE found LIST_DIRECTORIES false RELATIVE "${FOLDER}" "${FOLDER}/*")
  list(SORT found)
  set(problems "")
  foreach(name IN LISTS found)
    if(NOT name IN_LIST expected_files)
      list(APPEND problems "added ${name}")
    endif()
  endforeach()
  foreach(name IN LISTS expected_files)
    if(NOT EXISTS "${FOLDER}/${name}")
      list(APPEND problems "removed ${name}")
      continue()
    endif()
    file(READ "${FOLDER}/${name}" content)
    if(NOT content STREQUAL "${content_${name}}")
      list(APPEND problems "changed ${name}: ${content}")
    endif()
  endforeach()
  if(problems)
    string(REPLACE ";" "\n  " problems "${problems}")
    message(FATAL_ERROR "A UI test wrote the user's configuration folder ${FOLDER}:\n  ${problems}")
  endif()
else()
  message(FATAL_ERROR "MODE must be setup or check")
endif()
