# Helpers every component folder uses. A component folder holds include/, src/ and
# tests/; its library is named after the folder (qx-store -> qx_store), its tests
# form one executable (qx_store_tests) labelled with the folder name, and its
# benchmarks (tests/bench/*.cpp) one executable labelled "bench".

option(QX_WERROR "Treat warnings in our own code as errors" OFF)
set(QX_SANITIZE "" CACHE STRING "Sanitizer to build with: address, thread or empty")

if(QX_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
elseif(QX_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread)
  add_link_options(-fsanitize=thread)
elseif(NOT QX_SANITIZE STREQUAL "")
  message(FATAL_ERROR "QX_SANITIZE must be address, thread or empty")
endif()

# How many times slower a sanitizer build runs the application: the GUI tests stretch
# their waits and time limits by it. Other builds keep theirs as written.
if(QX_SANITIZE STREQUAL "address")
  set(QX_TEST_TIME_FACTOR 3)
elseif(QX_SANITIZE STREQUAL "thread")
  set(QX_TEST_TIME_FACTOR 10)
else()
  set(QX_TEST_TIME_FACTOR 1)
endif()
set(QX_GUI_TEST_SANITIZER_ENV "")
if(QX_SANITIZE STREQUAL "thread")
  # JavaScriptCore pauses threads for its collector with a signal (SIGUSR1 unless
  # JSC_SIGNAL_FOR_GC names another). The thread sanitizer holds such a signal back
  # until the thread next passes an interceptor it watches, and it does not watch those
  # that JavaScriptCore calls (cmake/tsan.supp): a main thread waiting inside
  # JavaScriptCore for that very collector never takes it, and the window hangs. SIGTRAP
  # is one the sanitizer delivers at once.
  list(APPEND QX_GUI_TEST_SANITIZER_ENV "JSC_SIGNAL_FOR_GC=5")
endif()

# Fits the named GUI tests registered in the calling folder (those not registered are
# skipped) to a sanitizer build: their TIMEOUT stretched by QX_TEST_TIME_FACTOR, which
# also goes into their environment for the waits inside, with QX_GUI_TEST_SANITIZER_ENV.
function(qx_fit_gui_tests_to_sanitizer)
  if(QX_SANITIZE STREQUAL "")
    return()
  endif()
  foreach(test IN LISTS ARGN)
    if(NOT TEST ${test})
      continue()
    endif()
    get_test_property(${test} TIMEOUT limit)
    if(limit)
      math(EXPR limit "${limit} * ${QX_TEST_TIME_FACTOR}")
      set_tests_properties(${test} PROPERTIES TIMEOUT ${limit})
    endif()
    set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT "QX_TEST_TIME_FACTOR=${QX_TEST_TIME_FACTOR}"
      ${QX_GUI_TEST_SANITIZER_ENV})
  endforeach()
endfunction()

function(qx_warnings target)
  # Designated initializers that leave members at their defaults are intended.
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-missing-field-initializers)
  if(QX_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# The folder name of the calling component, and its target base name.
macro(qx_component_names)
  get_filename_component(_qx_folder ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  string(REPLACE "-" "_" _qx_base ${_qx_folder})
endmacro()

# qx_library([NAME target] [DEPS public...] [PRIVATE_DEPS ...] [PCH headers...])
# Builds src/**/*.cpp (and *.c) into a static library with include/ public.
function(qx_library)
  cmake_parse_arguments(ARG "" "NAME" "DEPS;PRIVATE_DEPS;PCH" ${ARGN})
  qx_component_names()
  if(NOT ARG_NAME)
    set(ARG_NAME ${_qx_base})
  endif()
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS
    ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/src/*.c)
  add_library(${ARG_NAME} STATIC ${srcs})
  target_include_directories(${ARG_NAME}
    PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
    PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${ARG_NAME} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  qx_warnings(${ARG_NAME})
  if(ARG_PCH)
    target_precompile_headers(${ARG_NAME} PRIVATE ${ARG_PCH})
  endif()
endfunction()

# qx_tests([NAME target] [LABELS extra...] [DEPS ...] [PCH ...])
# Builds tests/**/*.cpp (except tests/bench/) into <base>_tests, registered with
# gtest_discover_tests under the labels "<folder>" and "unit" (plus LABELS), and
# tests/bench/*.cpp into <base>_bench, registered as one test labelled "bench".
function(qx_tests)
  if(NOT QX_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "NAME" "LABELS;DEPS;PCH" ${ARGN})
  qx_component_names()
  if(NOT ARG_NAME)
    set(ARG_NAME ${_qx_base}_tests)
  endif()
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "/tests/bench/")
  if(srcs)
    add_executable(${ARG_NAME} ${srcs})
    target_include_directories(${ARG_NAME} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests)
    target_link_libraries(${ARG_NAME} PRIVATE ${ARG_DEPS} qx_testing_main)
    qx_warnings(${ARG_NAME})
    if(ARG_PCH)
      target_precompile_headers(${ARG_NAME} PRIVATE ${ARG_PCH})
    endif()
    # A test kept out of the quick runs is named DISABLED_ and registered on its own
    # (with --gtest_also_run_disabled_tests) under its label; the discovery leaves it out
    # instead of listing it as never run.
    gtest_discover_tests(${ARG_NAME}
      DISCOVERY_MODE PRE_TEST
      TEST_FILTER "-*.DISABLED_*"
      WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
      PROPERTIES LABELS "${_qx_folder};unit;${ARG_LABELS}")
  endif()
  file(GLOB bench_srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/bench/*.cpp)
  if(bench_srcs AND QX_BUILD_BENCHMARKS)
    set(bench ${_qx_base}_bench)
    add_executable(${bench} ${bench_srcs})
    target_include_directories(${bench} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests)
    target_link_libraries(${bench} PRIVATE ${ARG_DEPS} benchmark::benchmark benchmark::benchmark_main)
    qx_warnings(${bench})
    add_test(NAME ${bench} COMMAND ${bench} --benchmark_min_time=0.05)
    set_tests_properties(${bench} PROPERTIES LABELS "bench;${_qx_folder}")
  endif()
endfunction()
