# Hand-off of a verified release package to the updater.
add_library(tessard_handoff STATIC ${CMAKE_CURRENT_LIST_DIR}/handoff.cpp)
target_include_directories(tessard_handoff PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(tessard_handoff PUBLIC tessard_zip tessard_platform PRIVATE OpenSSL::Crypto)
target_link_libraries(tessard_ota INTERFACE tessard_handoff)

# The fake updater records how it was started; the test plays both roles from one program.
tessard_add_test(NAME ota_handoff_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/handoff_test.cpp
  LIBS tessard_handoff tessard_zip_test_writer tessard::compression OpenSSL::Crypto)
