# Shared helpers for the module folders.

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

# tessard_add_tests(LIBS lib...): one test program per tests/*_test.cpp in the calling folder,
# each linked with the given libraries and GoogleTest, its cases registered with CTest.
function(tessard_add_tests)
  cmake_parse_arguments(T "" "" "LIBS" ${ARGN})
  file(GLOB test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
  foreach(src ${test_sources})
    get_filename_component(name ${src} NAME_WE)
    add_executable(${name} ${src})
    target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
    target_compile_definitions(${name} PRIVATE
      TESSARD_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
      TESSARD_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests/data")
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 30
      PROPERTIES ENVIRONMENT "TESSARD_BUILD_DIR=${CMAKE_BINARY_DIR}")
  endforeach()
endfunction()

# tessard_include_fragments(): include every *.cmake file in the calling folder, sorted by name,
# so each area of a shared folder owns its own build fragment.
macro(tessard_include_fragments)
  file(GLOB _fragments CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cmake)
  list(SORT _fragments)
  foreach(_f ${_fragments})
    include(${_f})
  endforeach()
endmacro()

# tessard_add_python_test(NAME name SCRIPT file [ENV k=v...]): a black-box test run by Debian's python3.
function(tessard_add_python_test)
  cmake_parse_arguments(T "" "NAME;SCRIPT;TIMEOUT" "ENV" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_test(NAME ${T_NAME} COMMAND /usr/bin/python3 ${T_SCRIPT})
  set_tests_properties(${T_NAME} PROPERTIES TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "TESSARD_BUILD_DIR=${CMAKE_BINARY_DIR};TESSARD_SOURCE_DIR=${CMAKE_SOURCE_DIR};PYTHONDONTWRITEBYTECODE=1;${T_ENV}")
endfunction()

# tessard_add_test(NAME name SOURCES src... LIBS lib... [ENV k=v...] [NO_GTEST_MAIN]): one named
# test program, for folders shared by several areas. ENV adds to each case's environment;
# NO_GTEST_MAIN leaves main() to one of the given libraries (the app's tests make a QApplication).
function(tessard_add_test)
  cmake_parse_arguments(T "NO_GTEST_MAIN" "NAME" "SOURCES;LIBS;ENV" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  set(_main GTest::gtest_main)
  if(T_NO_GTEST_MAIN)
    set(_main)
  endif()
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock ${_main} Threads::Threads)
  target_include_directories(${T_NAME} PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_definitions(${T_NAME} PRIVATE
    TESSARD_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    TESSARD_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests/data")
  gtest_discover_tests(${T_NAME} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 30
    PROPERTIES ENVIRONMENT "TESSARD_BUILD_DIR=${CMAKE_BINARY_DIR};${T_ENV}")
endfunction()
