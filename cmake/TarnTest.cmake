# tarn_test(<name> SOURCES <files...> LIBS <targets...> [LABELS <labels...>] [LINUX_ONLY]
#           [PROPERTIES <name> <value>...])
# Builds one GoogleTest program from tests/ and registers its cases with CTest.
# Every case is labelled with its module (the folder that declares it:
# "tunnel", "quic", "tarn-front", ...), and the target <module>_tests builds
# the module's test programs, which makes the quick loop of scripts/quick.
# LINUX_ONLY: the test drives Linux processes (the development front and
# portal, fork and signals); it is labelled "linux" and left out of the
# Windows build, whose tests run under Wine. PROPERTIES: further CTest
# properties of every case (RESOURCE_LOCK, TIMEOUT).
find_package(GTest REQUIRED)
include(GoogleTest)
set(TARN_VECTORS_DIR "${CMAKE_CURRENT_SOURCE_DIR}/tests/vectors" CACHE PATH
    "folder of the test vectors")
# A missing vector file would otherwise show up as a JSON parse error deep in
# a test run.
if(TARN_BUILD_TESTS)
  foreach(vector documents.json frames.json spki.json tokens.json)
    if(NOT EXISTS "${TARN_VECTORS_DIR}/${vector}")
      message(FATAL_ERROR "test vector missing: ${TARN_VECTORS_DIR}/${vector}")
    endif()
  endforeach()
endif()

# Test code (the test programs and the libraries only tests use) is compiled
# without optimisation: what a test checks lives in the libraries, built with
# the build's own flags, and optimising GoogleTest's macros, the harnesses and
# their coroutines was a third of a clean build for nothing a test looks at.
# Builds without tests (the benchmarks' Release build) compile the shared
# support code like everything else. An empty value optimises test code too.
# mingw-w64's g++ 12 at -O0 emits C++23's inline type_info::operator== into
# the object, which then clashes with the copy in the static libstdc++: -Og
# inlines it.
if(WIN32)
  set(_tarn_test_code_flags "-Og")
else()
  set(_tarn_test_code_flags "-O0")
endif()
set(TARN_TEST_CODE_FLAGS "${_tarn_test_code_flags}" CACHE STRING "extra compile options of test code")
function(tarn_test_code)
  if(TARN_BUILD_TESTS)
    foreach(target IN LISTS ARGN)
      target_compile_options(${target} PRIVATE ${TARN_TEST_CODE_FLAGS})
    endforeach()
  endif()
endfunction()

function(tarn_test name)
  if(NOT TARN_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "LINUX_ONLY" "" "SOURCES;LIBS;LABELS;PROPERTIES" ${ARGN})
  if(T_LINUX_ONLY)
    if(WIN32)
      return()
    endif()
    list(APPEND T_LABELS linux)
  endif()
  foreach(src IN LISTS T_SOURCES)
    if(NOT EXISTS ${src})
      message(WARNING "test ${name} skipped: ${src} does not exist yet")
      return()
    endif()
  endforeach()
  get_filename_component(module ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  list(APPEND T_LABELS ${module})
  list(REMOVE_DUPLICATES T_LABELS)
  add_executable(${name} ${T_SOURCES})
  if(NOT TARGET ${module}_tests)
    add_custom_target(${module}_tests)
  endif()
  add_dependencies(${module}_tests ${name})
  # Paths reach the tests through tarn_build_paths ("support/build_paths.h"),
  # never through a definition on the compile command, which would make every
  # checkout's objects differ for a compiler cache.
  target_link_libraries(${name} PRIVATE ${T_LIBS} tarn_build_paths GTest::gtest GTest::gtest_main
                        Threads::Threads)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  tarn_test_code(${name})
  # gtest_discover_tests passes property values on as bare words, which
  # splits a list of labels: they are set by a script of our own that CTest
  # reads after the discovered tests.
  # Cases are listed when CTest runs, not after each link: a build alone
  # starts no test program (in the Windows build, no Wine per program).
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 TEST_LIST ${name}_TESTS)
  set(props "")
  if(T_LABELS)
    string(APPEND props " LABELS \"${T_LABELS}\"")
  endif()
  foreach(p IN LISTS T_PROPERTIES)
    string(APPEND props " \"${p}\"")
  endforeach()
  if(props)
    set(script ${CMAKE_CURRENT_BINARY_DIR}/${name}_properties.cmake)
    file(WRITE ${script} "set_tests_properties(\${${name}_TESTS} PROPERTIES${props})\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
  endif()
endfunction()
