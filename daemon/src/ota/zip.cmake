# Release packages: the zip reader with its own Deflate64 inflater.
add_library(tessard_zip STATIC
  ${CMAKE_CURRENT_LIST_DIR}/zip_reader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/deflate64.cpp)
target_include_directories(tessard_zip PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(tessard_zip
  PUBLIC tessard_platform
  PRIVATE tessard::compression)
target_link_libraries(tessard_ota INTERFACE tessard_zip)

# Test helpers write archives of their own (every method, hostile names, damaged data), with one
# writer compiled once for every test program that makes packages.
add_library(tessard_zip_test_writer STATIC ${CMAKE_CURRENT_LIST_DIR}/tests/zip_test_writer.cpp)
target_include_directories(tessard_zip_test_writer PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(tessard_zip_test_writer PUBLIC tessard_zip PRIVATE tessard::compression)
tessard_test_code(tessard_zip_test_writer)
tessard_add_test(NAME ota_zip_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/zip_methods_test.cpp ${CMAKE_CURRENT_LIST_DIR}/tests/zip_safety_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/handoff_test.cpp
  LIBS tessard_zip_test_writer tessard_handoff tessard::compression OpenSSL::Crypto BATCHED)

# The zip reader and the inflater (against zlib) under the fuzzer; seeds in fuzz/zip/.
tessard_add_fuzz(NAME ota_zip_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz/zip_fuzz.cpp
          ${CMAKE_CURRENT_LIST_DIR}/zip_reader.cpp ${CMAKE_CURRENT_LIST_DIR}/deflate64.cpp
  LIBS tessard_platform tessard::compression
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/fuzz/zip)
