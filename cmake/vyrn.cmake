# vyrn_component(<target> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
#   One static library per component folder, public headers under include/.
function(vyrn_component target)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${target} STATIC ${ARG_SOURCES})
  target_include_directories(${target}
    PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
    PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${target} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# vyrn_tests(<label> [NAME <name>] SOURCES ... DEPS ... [FORKS] [PROPERTIES ...])
#   One GoogleTest executable per component, every case registered with CTest under
#   the component's short label, so `ctest -L <label>` runs one component alone.
#   NAME: a further executable of the same label (vyrn_<label>_<name>_tests), for cases
#   that need properties of their own.
#   FORKS: the tests fork children; links vyrn-forked-child (no leak checks in them).
#   PROPERTIES are further CTest properties of every case (FIXTURES_REQUIRED ...).
function(vyrn_tests label)
  if(NOT VYRN_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "FORKS" "NAME" "SOURCES;DEPS;PROPERTIES" ${ARGN})
  if(ARG_NAME)
    set(exe vyrn_${label}_${ARG_NAME}_tests)
  else()
    set(exe vyrn_${label}_tests)
  endif()
  add_executable(${exe} ${ARG_SOURCES})
  target_include_directories(${exe} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src
                                            ${CMAKE_CURRENT_SOURCE_DIR}/tests
                                            ${PROJECT_SOURCE_DIR}/tests/fakes/cpp
                                            ${PROJECT_SOURCE_DIR}/tests/support)
  target_link_libraries(${exe} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(ARG_FORKS)
    target_link_libraries(${exe} PRIVATE vyrn-forked-child)
  endif()
  target_compile_definitions(${exe} PRIVATE
    VYRN_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    VYRN_PYTHON="${VYRN_PYTHON}")
  gtest_discover_tests(${exe}
    PROPERTIES LABELS ${label} ${ARG_PROPERTIES}
    DISCOVERY_TIMEOUT 60)
endfunction()

# vyrn_sanitizer_preload(<var>)
#   What a process not built with the sanitizer (Python), or one that preloads libraries of
#   its own, must preload first in a sanitizer build: the sanitizer's runtime, then the C++
#   library. Empty in a plain build.
function(vyrn_sanitizer_preload var)
  set(preload "")
  if(VYRN_SANITIZE STREQUAL "address")
    set(runtime libasan.so)
  elseif(VYRN_SANITIZE STREQUAL "thread")
    set(runtime libtsan.so)
  endif()
  if(DEFINED runtime)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${runtime}
      OUTPUT_VARIABLE runtime_path OUTPUT_STRIP_TRAILING_WHITESPACE)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libstdc++.so
      OUTPUT_VARIABLE stdcxx_path OUTPUT_STRIP_TRAILING_WHITESPACE)
    set(preload "${runtime_path} ${stdcxx_path}")
  endif()
  set(${var} "${preload}" PARENT_SCOPE)
endfunction()
