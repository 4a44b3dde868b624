# tarn_test(<name> SOURCES <files...> LIBS <targets...> [LABELS <labels...>])
# Builds one GoogleTest program from tests/ and registers its cases with CTest.
find_package(GTest REQUIRED)
include(GoogleTest)
set(TARN_VECTORS_DIR "${CMAKE_CURRENT_SOURCE_DIR}/../shared/vectors" CACHE PATH
    "folder of the shared test vectors")

function(tarn_test name)
  if(NOT TARN_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  foreach(src IN LISTS T_SOURCES)
    if(NOT EXISTS ${src})
      message(WARNING "test ${name} skipped: ${src} does not exist yet")
      return()
    endif()
  endforeach()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(${name} PRIVATE
    TARN_VECTORS_DIR="${TARN_VECTORS_DIR}"
    TARN_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    TARN_BINARY_DIR="${PROJECT_BINARY_DIR}")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${T_LABELS}")
endfunction()
