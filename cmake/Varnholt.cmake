# Build rules shared by every folder. A component is one engine subsystem folder; its sources
# are found by glob so that adding a file never means editing a list.

if(VARNHOLT_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined -fno-sanitize-recover=all)
elseif(VARNHOLT_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT VARNHOLT_SANITIZE STREQUAL "none")
  message(FATAL_ERROR "VARNHOLT_SANITIZE must be none, address or thread")
endif()

if(VARNHOLT_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "VARNHOLT_FUZZ needs clang (CXX=clang++)")
  endif()
  # Instrument everything for coverage; only the fuzz targets link libFuzzer's main.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all)
  add_link_options(-fsanitize=address,undefined)
endif()

find_package(Threads REQUIRED)

# The engine's floors, lowest first (docs/ARCHITECTURE.md says what each holds). A component
# builds only on those listed before it: it links them and nothing else, and the include check
# (tools/check_layering.py, run by CTest) refuses an include of a later one.
set(VARNHOLT_COMPONENTS foundation sources pgformat workstore manifest catalog recovery scan export tasks)
set(VARNHOLT_WARNINGS -Wall -Wextra)

# varnholt_engine_component(<name> [SYSTEM_LIBS libs...])
# Defines zediz_<name>: a static library of every .cc below the current folder, linked to the
# components beneath it in VARNHOLT_COMPONENTS.
function(varnholt_engine_component name)
  cmake_parse_arguments(ARG "" "" "SYSTEM_LIBS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  if(NOT srcs)
    set(srcs ${PROJECT_SOURCE_DIR}/engine/empty_component.cc)
  endif()
  add_library(zediz_${name} STATIC ${srcs})
  target_include_directories(zediz_${name} PUBLIC ${PROJECT_SOURCE_DIR}/engine
                                                  ${PROJECT_SOURCE_DIR}/engine/include)
  target_compile_options(zediz_${name} PRIVATE ${VARNHOLT_WARNINGS})
  if(VARNHOLT_TEST_HOOKS)
    target_compile_definitions(zediz_${name} PUBLIC VARNHOLT_TEST_HOOKS=1)
  endif()
  target_link_libraries(zediz_${name} PUBLIC zediz::sqlite3 Threads::Threads ${ARG_SYSTEM_LIBS})
  list(FIND VARNHOLT_COMPONENTS ${name} position)
  if(position LESS 0)
    message(FATAL_ERROR "engine component ${name} is not in VARNHOLT_COMPONENTS")
  endif()
  if(position GREATER 0)
    math(EXPR last "${position} - 1")
    foreach(i RANGE 0 ${last})
      list(GET VARNHOLT_COMPONENTS ${i} below)
      target_link_libraries(zediz_${name} PUBLIC zediz_${below})
    endforeach()
  endif()
endfunction()

# varnholt_engine_test(<name> [FIXTURES f...] [LIBS libs...])
# GoogleTest executables of the *_test.cc files in the current folder: <name> for most of
# them, <name>_concurrency (label "concurrency", also run under ThreadSanitizer) for the
# files named *_concurrency_test.cc. FIXTURES names CTest fixtures (such as pg16_clusters)
# that must be set up before these tests run.
function(varnholt_engine_test name)
  cmake_parse_arguments(ARG "" "" "FIXTURES;LIBS" ${ARGN})
  file(GLOB all CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc)
  # A tree without the fault-injection points (and their test-only setters) cannot build the
  # tests that use them; a test that guards its hook cases itself (#if VARNHOLT_TEST_HOOKS)
  # keeps its other cases.
  if(NOT VARNHOLT_TEST_HOOKS)
    foreach(src IN LISTS all)
      file(READ ${src} text)
      if(text MATCHES "(arm_test_hook_failure|hold_test_hook|release_test_hook|wait_for_test_hook|test_hook_visits|reset_test_hooks|set_s2a_decode_piece_pages)"
         AND NOT text MATCHES "VARNHOLT_TEST_HOOKS")
        list(REMOVE_ITEM all ${src})
      endif()
    endforeach()
  endif()
  set(plain "")
  set(concurrent "")
  foreach(src IN LISTS all)
    if(src MATCHES "_concurrency_test\\.cc$")
      list(APPEND concurrent ${src})
    else()
      list(APPEND plain ${src})
    endif()
  endforeach()
  if(plain)
    varnholt_add_gtest(${name} "${plain}" "" "${ARG_FIXTURES}" "${ARG_LIBS}")
  endif()
  if(concurrent)
    varnholt_add_gtest(${name}_concurrency "${concurrent}" "concurrency" "${ARG_FIXTURES}" "${ARG_LIBS}")
  endif()
endfunction()

function(varnholt_add_gtest target srcs labels fixtures libs)
  add_executable(${target} ${srcs})
  target_compile_options(${target} PRIVATE ${VARNHOLT_WARNINGS})
  target_link_libraries(${target} PRIVATE varnholt_program_init varnholt_core_static varnholt_test_support
                                          GTest::gtest GTest::gmock GTest::gtest_main ${libs})
  set(props "")
  if(labels)
    list(APPEND props LABELS "${labels}")
  endif()
  if(fixtures)
    list(APPEND props FIXTURES_REQUIRED "${fixtures}")
  endif()
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES ${props})
endfunction()
