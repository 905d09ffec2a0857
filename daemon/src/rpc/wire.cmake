# Wire codec: the descriptor-driven request reader and reply writer.
add_library(tessard_wire_codec STATIC
  ${CMAKE_CURRENT_LIST_DIR}/wire_reader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/wire_writer.cpp)
target_include_directories(tessard_wire_codec PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(tessard_wire_codec PUBLIC tessard_proto)
target_link_libraries(tessard_wire INTERFACE tessard_wire_codec)

tessard_add_test(NAME wire_reader_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/wire_reader_test.cpp
  LIBS tessard_wire_codec)
tessard_add_test(NAME wire_writer_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/wire_writer_test.cpp
  LIBS tessard_wire_codec)

# Differential fuzz target against the stock parser; libFuzzer needs clang.
if(TESSARD_BUILD_FUZZ)
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    # The codec itself must carry coverage and sanitizer instrumentation, not just the harness.
    target_compile_options(tessard_wire_codec PRIVATE -fsanitize=fuzzer-no-link,address,undefined)
    add_executable(wire_reader_fuzz ${CMAKE_CURRENT_LIST_DIR}/fuzz/wire_reader_fuzz.cpp)
    target_compile_options(wire_reader_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_options(wire_reader_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_libraries(wire_reader_fuzz PRIVATE tessard_wire_codec)
  else()
    message(STATUS "TESSARD_BUILD_FUZZ needs clang: wire_reader_fuzz is not built")
  endif()
endif()
