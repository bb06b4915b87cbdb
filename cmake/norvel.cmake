# Helpers shared by every subsystem's CMakeLists.txt.
include_guard(GLOBAL)

# Most of a clean build is spent instantiating the same asio, beast, JSON and GoogleTest templates
# in every file; compiling a target's files in batches does that once per batch. Only the targets
# named in cmake/unity_targets.cmake take part, since each must first be free of clashing
# file-local names.
option(NORVEL_UNITY "Compile the targets in cmake/unity_targets.cmake as unity builds" OFF)
set(NORVEL_UNITY_BATCH_SIZE 16 CACHE STRING "Source files per unity batch")

# Every test program linked the sanitized subsystem libraries it needs whole; as shared objects they
# are on disk once, which halves the test tree (a CI machine's disk is not ours to size).
option(NORVEL_SHARED_LIBS "Build the subsystem libraries as shared objects" OFF)

# norvel_library(NAME SOURCES ... [DEPS ...])
# One library per subsystem folder; headers are included as "folder/file.hpp" from src/.
function(norvel_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(NORVEL_SHARED_LIBS)
    add_library(${name} SHARED ${ARG_SOURCES})
  else()
    add_library(${name} STATIC ${ARG_SOURCES})
  endif()
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

set(NORVEL_LSAN_SUPPRESSIONS ${PROJECT_SOURCE_DIR}/tests/lsan.supp)
# A library's abort() or trap (WebKit's checks end in one) is reported with its stack like any
# other fatal signal, instead of ending the test process without a word.
set(NORVEL_ASAN_OPTIONS "detect_leaks=1:abort_on_error=0:detect_stack_use_after_return=0:handle_abort=1:handle_sigill=1:handle_sigtrap=1")

# norvel_test(NAME SOURCES ... LABELS ... [DEPS ...] [ENV ...] [TIMEOUT s])
# A GoogleTest executable whose cases are discovered when ctest runs, each labelled with its area.
function(norvel_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LABELS;DEPS;ENV" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} norvel_test_paths GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  set(env
    "ASAN_OPTIONS=${NORVEL_ASAN_OPTIONS}"
    "LSAN_OPTIONS=suppressions=${NORVEL_LSAN_SUPPRESSIONS}:print_suppressions=0"
    "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1"
    ${ARG_ENV})
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    TEST_LIST ${name}_TESTS)
  # gtest_discover_tests flattens list-valued PROPERTIES (only the first label and variable would
  # survive), so the discovered cases get theirs from a file ctest reads after discovery.
  set(props_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_properties.cmake)
  file(WRITE ${props_file}
    "foreach(t IN LISTS ${name}_TESTS)\n"
    "  set_tests_properties(\"\${t}\" PROPERTIES LABELS \"${ARG_LABELS}\" TIMEOUT ${ARG_TIMEOUT} ENVIRONMENT \"${env}\")\n"
    "endforeach()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${props_file})
endfunction()

# norvel_apply_unity_builds()
# Called once after every target exists: marks the listed ones for unity builds.
function(norvel_apply_unity_builds)
  if(NOT NORVEL_UNITY)
    return()
  endif()
  include(${PROJECT_SOURCE_DIR}/cmake/unity_targets.cmake)
  foreach(target IN LISTS NORVEL_UNITY_TARGETS)
    # Test targets are absent without NORVEL_TESTS, some others without an optional tool.
    if(TARGET ${target})
      set_target_properties(${target} PROPERTIES
        UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${NORVEL_UNITY_BATCH_SIZE})
      # g++ takes every .cpp included into a batch for a header and warns about each type that
      # holds one of the file's own anonymous-namespace types (coroutine frames, lambdas). Builds
      # without NORVEL_UNITY keep the warning for real headers.
      target_compile_options(${target} PRIVATE $<$<AND:$<COMPILE_LANGUAGE:CXX>,$<CXX_COMPILER_ID:GNU>>:-Wno-subobject-linkage>)
    endif()
  endforeach()
  set(excluded ${NORVEL_UNITY_EXCLUDED})
  while(excluded)
    list(POP_FRONT excluded target file)
    if(TARGET ${target})
      get_target_property(dir ${target} SOURCE_DIR)
      set_source_files_properties(${dir}/${file} TARGET_DIRECTORY ${target}
        PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endwhile()
endfunction()
