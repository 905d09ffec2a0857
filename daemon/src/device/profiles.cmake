# Profile files (TOML text of a DeviceConfig) and the per-model profile store.
# The TOML parser is used header-only from profile_toml.cpp; its shared library is not linked.
add_library(tessard_profiles STATIC
  ${CMAKE_CURRENT_LIST_DIR}/profile_toml.cpp
  ${CMAKE_CURRENT_LIST_DIR}/profile_store.cpp)
target_include_directories(tessard_profiles PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(tessard_profiles PUBLIC tessard_base tessard_config tessard_platform PRIVATE tessard::toml)
target_link_libraries(tessard_device INTERFACE tessard_profiles)

set(_profile_tests profile_toml_test profile_store_test profile_store_kill_test)
list(TRANSFORM _profile_tests REPLACE "(.+)" "${CMAKE_CURRENT_LIST_DIR}/tests/\\1.cpp")
tessard_add_test(NAME profile_tests SOURCES ${_profile_tests} LIBS tessard_profiles tessard_test_support BATCHED)

# The profile reader under the fuzzer; seeds in fuzz/profile_toml/.
tessard_add_fuzz(NAME profile_toml_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz/profile_toml_fuzz.cpp ${CMAKE_CURRENT_LIST_DIR}/profile_toml.cpp
  LIBS tessard_config tessard::toml
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/fuzz/profile_toml)
