# Profile files (TOML text of a DeviceConfig) and the per-model profile store.
# The TOML parser is used header-only from profile_toml.cpp; its shared library is not linked.
add_library(tessard_profiles STATIC
  ${CMAKE_CURRENT_LIST_DIR}/profile_toml.cpp
  ${CMAKE_CURRENT_LIST_DIR}/profile_store.cpp)
target_include_directories(tessard_profiles PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(tessard_profiles PUBLIC tessard_config tessard_platform)
target_link_libraries(tessard_device INTERFACE tessard_profiles)

foreach(_t profile_toml_test profile_store_test)
  if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/tests/${_t}.cpp)
    tessard_add_test(NAME ${_t} SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/${_t}.cpp LIBS tessard_profiles)
  endif()
endforeach()

# libFuzzer target for the profile reader (clang only); the reader is built into it with the
# sanitizers. Seeds: tests/data/profiles/.
if(TESSARD_BUILD_FUZZ)
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    add_executable(profile_toml_fuzz
      ${CMAKE_CURRENT_LIST_DIR}/tests/profile_toml_fuzz.cpp
      ${CMAKE_CURRENT_LIST_DIR}/profile_toml.cpp)
    target_compile_options(profile_toml_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_options(profile_toml_fuzz PRIVATE -fsanitize=fuzzer,address,undefined)
    target_include_directories(profile_toml_fuzz PRIVATE ${CMAKE_SOURCE_DIR})
    target_link_libraries(profile_toml_fuzz PRIVATE tessard_config)
  else()
    message(STATUS "TESSARD_BUILD_FUZZ needs clang: profile_toml_fuzz is not built")
  endif()
endif()
