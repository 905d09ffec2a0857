# Shared helpers for the module folders. Packages come from TessardDeps.cmake.
#
# Tests are registered one way: tessard_add_test (a GoogleTest program) or tessard_add_python_test
# (a black-box script). Each records its files, and tessard_check_tests_registered() at the end of
# the top-level list refuses a *_test.cpp / *_test.py / process_*.py that no registration names,
# so a renamed or new test file cannot drop out of the run unnoticed.

include(GoogleTest)

# tessard_test_not_built(FILE file... | GLOB pattern... REASON text): test files this
# configuration leaves out on purpose (say why); the registration check accepts them.
function(tessard_test_not_built)
  cmake_parse_arguments(T "" "REASON" "FILE;GLOB" ${ARGN})
  set(_files ${T_FILE})
  if(T_GLOB)
    file(GLOB_RECURSE _found CONFIGURE_DEPENDS ${T_GLOB})
    list(APPEND _files ${_found})
  endif()
  set_property(GLOBAL APPEND PROPERTY TESSARD_TEST_FILES ${_files})
  list(LENGTH _files _count)
  message(STATUS "${_count} test file(s) not built: ${T_REASON}")
endfunction()

function(_tessard_record_test_files)
  foreach(_f ${ARGN})
    get_filename_component(_abs ${_f} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    set_property(GLOBAL APPEND PROPERTY TESSARD_TEST_FILES ${_abs})
  endforeach()
endfunction()

# tessard_check_tests_registered(dir...): every test file under the given folders is registered.
# A fatal error in the strict build (TESSARD_WERROR, as ./dev test configures), a warning otherwise
# so a test file being written does not stop other people's builds.
function(tessard_check_tests_registered)
  set(_patterns)
  foreach(_d ${ARGN})
    list(APPEND _patterns ${CMAKE_SOURCE_DIR}/${_d}/*_test.cpp ${CMAKE_SOURCE_DIR}/${_d}/*_test.py
      ${CMAKE_SOURCE_DIR}/${_d}/process_*.py)
  endforeach()
  file(GLOB_RECURSE _found CONFIGURE_DEPENDS ${_patterns})
  get_property(_registered GLOBAL PROPERTY TESSARD_TEST_FILES)
  set(_missing)
  foreach(_f ${_found})
    if(NOT _f IN_LIST _registered)
      file(RELATIVE_PATH _rel ${CMAKE_SOURCE_DIR} ${_f})
      list(APPEND _missing ${_rel})
    endif()
  endforeach()
  if(_missing)
    list(JOIN _missing "\n  " _text)
    if(TESSARD_WERROR)
      message(FATAL_ERROR "test files no test registers:\n  ${_text}")
    else()
      message(WARNING "test files no test registers:\n  ${_text}")
    endif()
  endif()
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

# tessard_test_code(target...): code that exists only for tests (test programs, their support,
# the simulators, stubs and probes). In the plain builds it compiles at TESSARD_TEST_CODE_FLAGS,
# -Og: about a third less compile time than -O2, and still quick enough for the simulators' loops.
# The product's libraries, which the tests exercise, keep the flags they ship with; the sanitizer
# builds keep their one level everywhere.
set(TESSARD_TEST_CODE_FLAGS "-Og" CACHE STRING "Compile flags of test-only code outside the sanitizer builds")
function(tessard_test_code)
  if(TESSARD_SANITIZE STREQUAL "")
    foreach(_t ${ARGN})
      target_compile_options(${_t} PRIVATE ${TESSARD_TEST_CODE_FLAGS})
    endforeach()
  endif()
endfunction()

# tessard_moc(target): the meta-object code of each of the target's headers that declares a
# Q_OBJECT or Q_GADGET class, as moc_<name>.cpp, which <name>.cpp includes at its end (so it is
# compiled with the file's own headers, in its batch). moc is given only the tree's own include
# folders: it then skips Qt's headers, which it would otherwise read whole for every file (18
# times the time), and which change nothing in what it writes for these classes.
function(tessard_moc target)
  if(NOT DEFINED TESSARD_MOC_PREDEFS)
    message(FATAL_ERROR "tessard_moc needs TESSARD_MOC_PREDEFS (the top-level list sets it)")
  endif()
  get_target_property(_sources ${target} SOURCES)
  get_target_property(_src_dir ${target} SOURCE_DIR)
  set(_out_dir ${CMAKE_CURRENT_BINARY_DIR}/${target}_moc)
  set(_outputs)
  foreach(_h ${_sources})
    if(NOT _h MATCHES "\\.h$")
      continue()
    endif()
    get_filename_component(_abs ${_h} ABSOLUTE BASE_DIR ${_src_dir})
    get_source_file_property(_generated ${_abs} GENERATED)
    if(_generated)
      continue()  # none declares a meta-object class, and it does not exist yet
    endif()
    file(STRINGS ${_abs} _meta REGEX "^[ \t]*(Q_OBJECT|Q_GADGET)")
    if(NOT _meta)
      continue()
    endif()
    get_filename_component(_name ${_abs} NAME_WE)
    get_filename_component(_dir ${_abs} DIRECTORY)
    set(_cpp ${_dir}/${_name}.cpp)
    set(_includes_moc)
    if(EXISTS ${_cpp})
      file(STRINGS ${_cpp} _includes_moc REGEX "^#include \"moc_${_name}\\.cpp\"")
    endif()
    if(NOT _includes_moc)
      message(FATAL_ERROR "${_name}.h declares a meta-object class: ${_name}.cpp must end with\n"
        "  #include \"moc_${_name}.cpp\"")
    endif()
    set(_out ${_out_dir}/moc_${_name}.cpp)
    add_custom_command(OUTPUT ${_out}
      COMMAND Qt6::moc -I${CMAKE_SOURCE_DIR} -I${CMAKE_BINARY_DIR} --include ${TESSARD_MOC_PREDEFS}
        -o ${_out} ${_abs}
      DEPENDS ${_abs} Qt6::moc
      COMMENT "moc ${_name}.h"
      VERBATIM)
    list(APPEND _outputs ${_out})
  endforeach()
  if(_outputs)
    # Made before the target's files compile; compiled only where they are included.
    set_source_files_properties(${_outputs} PROPERTIES HEADER_FILE_ONLY ON)
    target_sources(${target} PRIVATE ${_outputs})
    target_include_directories(${target} PRIVATE ${_out_dir})
  endif()
endfunction()

# tessard_add_python_test(NAME name SCRIPT file [ENV k=v...]): a black-box test run by Debian's python3.
function(tessard_add_python_test)
  cmake_parse_arguments(T "" "NAME;SCRIPT;TIMEOUT" "ENV" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  _tessard_record_test_files(${T_SCRIPT})
  add_test(NAME ${T_NAME} COMMAND ${TESSARD_PYTHON3} ${T_SCRIPT})
  set_tests_properties(${T_NAME} PROPERTIES TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "TESSARD_BUILD_DIR=${CMAKE_BINARY_DIR};TESSARD_SOURCE_DIR=${CMAKE_SOURCE_DIR};PYTHONDONTWRITEBYTECODE=1;${T_ENV}")
endfunction()

# tessard_add_test(NAME name SOURCES src... LIBS lib... [ENV k=v...] [NO_GTEST_MAIN] [BATCHED]): one
# named test program, for folders shared by several areas. ENV adds to each case's environment;
# NO_GTEST_MAIN leaves main() to one of the given libraries (the app's tests make a QApplication);
# BATCHED compiles its files together in batches (TESSARD_UNITY), for files that share most of
# their headers and keep their helpers' names apart.
function(tessard_add_test)
  cmake_parse_arguments(T "NO_GTEST_MAIN;BATCHED" "NAME" "SOURCES;LIBS;ENV" ${ARGN})
  _tessard_record_test_files(${T_SOURCES})
  add_executable(${T_NAME} ${T_SOURCES})
  # A test program keeps its files apart: their helpers share names on purpose.
  set_target_properties(${T_NAME} PROPERTIES UNITY_BUILD OFF)
  if(T_BATCHED AND TESSARD_UNITY)
    set_target_properties(${T_NAME} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 16)
  endif()
  set(_main GTest::gtest_main)
  if(T_NO_GTEST_MAIN)
    set(_main)
  endif()
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock ${_main} Threads::Threads)
  target_include_directories(${T_NAME} PRIVATE ${CMAKE_SOURCE_DIR})
  tessard_test_code(${T_NAME})
  target_compile_definitions(${T_NAME} PRIVATE
    TESSARD_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    TESSARD_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests/data")
  gtest_discover_tests(${T_NAME} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 30
    PROPERTIES ENVIRONMENT "TESSARD_BUILD_DIR=${CMAKE_BINARY_DIR};${T_ENV}")
endfunction()

# tessard_add_fuzz(NAME name SOURCES harness parser-sources... LIBS lib... CORPUS dir): a libFuzzer
# target, built with TESSARD_BUILD_FUZZ and clang (the fuzz preset). The parser's own sources are
# listed so that they carry the fuzzer's coverage and the sanitizers, not only the harness. CTest
# runs the seed corpus once (label fuzz); `cmake --build <dir> --target tessard_fuzz` builds them all.
function(tessard_add_fuzz)
  cmake_parse_arguments(T "" "NAME;CORPUS" "SOURCES;LIBS" ${ARGN})
  if(NOT TESSARD_BUILD_FUZZ)
    return()
  endif()
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(STATUS "TESSARD_BUILD_FUZZ needs clang: ${T_NAME} is not built")
    return()
  endif()
  set(_sanitize -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all)
  add_executable(${T_NAME} ${T_SOURCES})
  target_include_directories(${T_NAME} PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_options(${T_NAME} PRIVATE ${_sanitize})
  target_link_options(${T_NAME} PRIVATE ${_sanitize})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS})
  add_dependencies(tessard_fuzz ${T_NAME})
  add_test(NAME ${T_NAME}_seeds COMMAND ${T_NAME} -runs=0 ${T_CORPUS})
  set_tests_properties(${T_NAME}_seeds PROPERTIES LABELS fuzz TIMEOUT 120)
endfunction()
