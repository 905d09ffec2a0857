# Wire codec: the descriptor-driven request reader and reply writer.
add_library(tessard_wire_codec STATIC
  ${CMAKE_CURRENT_LIST_DIR}/wire_reader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/wire_writer.cpp)
target_include_directories(tessard_wire_codec PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(tessard_wire_codec PUBLIC tessard_base tessard_proto)
target_link_libraries(tessard_wire INTERFACE tessard_wire_codec)

tessard_add_test(NAME wire_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/wire_reader_test.cpp ${CMAKE_CURRENT_LIST_DIR}/tests/wire_writer_test.cpp
  LIBS tessard_wire_codec BATCHED)

# Differential fuzz target against the stock parser; seeds in fuzz/wire_reader/ (the first byte
# picks the message type).
tessard_add_fuzz(NAME wire_reader_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz/wire_reader_fuzz.cpp
          ${CMAKE_CURRENT_LIST_DIR}/wire_reader.cpp ${CMAKE_CURRENT_LIST_DIR}/wire_writer.cpp
  LIBS tessard_proto
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/fuzz/wire_reader)
