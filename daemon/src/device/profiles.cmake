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
