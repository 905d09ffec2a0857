# Release packages: the zip reader with its own Deflate64 inflater.
find_package(ZLIB REQUIRED)
find_package(BZip2 REQUIRED)
pkg_check_modules(ZIP_LZMA REQUIRED IMPORTED_TARGET liblzma)
pkg_check_modules(ZIP_ZSTD REQUIRED IMPORTED_TARGET libzstd)

add_library(tessard_zip STATIC
  ${CMAKE_CURRENT_LIST_DIR}/zip_reader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/deflate64.cpp)
target_include_directories(tessard_zip PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(tessard_zip
  PUBLIC tessard_platform
  PRIVATE ZLIB::ZLIB BZip2::BZip2 PkgConfig::ZIP_LZMA PkgConfig::ZIP_ZSTD)
target_link_libraries(tessard_ota INTERFACE tessard_zip)

# Test helpers write archives of their own (every method, hostile names, damaged data).
set(_zip_test_libs tessard_zip ZLIB::ZLIB BZip2::BZip2 PkgConfig::ZIP_LZMA PkgConfig::ZIP_ZSTD)
tessard_add_test(NAME ota_zip_methods_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/zip_methods_test.cpp ${CMAKE_CURRENT_LIST_DIR}/tests/zip_test_writer.cpp
  LIBS ${_zip_test_libs})
tessard_add_test(NAME ota_zip_safety_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/zip_safety_test.cpp ${CMAKE_CURRENT_LIST_DIR}/tests/zip_test_writer.cpp
  LIBS ${_zip_test_libs})

if(TESSARD_BUILD_FUZZ AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  add_executable(ota_zip_fuzz ${CMAKE_CURRENT_LIST_DIR}/tests/zip_fuzz.cpp)
  target_compile_options(ota_zip_fuzz PRIVATE -fsanitize=fuzzer,address)
  target_link_options(ota_zip_fuzz PRIVATE -fsanitize=fuzzer,address)
  target_link_libraries(ota_zip_fuzz PRIVATE tessard_zip ZLIB::ZLIB)
endif()
