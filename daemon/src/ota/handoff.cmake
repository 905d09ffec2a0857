# Hand-off of a verified release package to the updater.
add_library(tessard_handoff STATIC ${CMAKE_CURRENT_LIST_DIR}/handoff.cpp)
target_include_directories(tessard_handoff PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(tessard_handoff PUBLIC tessard_zip tessard_platform PRIVATE OpenSSL::Crypto)
target_link_libraries(tessard_ota INTERFACE tessard_handoff)

# Its test is in ota_zip_tests (zip.cmake): the fake updater records how it was started, and the
# test plays both roles from one program.
