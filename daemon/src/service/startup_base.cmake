# Session token and installer entry: the start-up steps that need nothing but the platform layer.
add_library(tessard_service_base STATIC
  ${CMAKE_CURRENT_LIST_DIR}/token.cpp
  ${CMAKE_CURRENT_LIST_DIR}/uninstall_entry.cpp)
target_include_directories(tessard_service_base PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(tessard_service_base PUBLIC tessard_platform tessard::sodium)
target_link_libraries(tessardd_core INTERFACE tessard_service_base)

tessard_add_test(NAME service_base_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/service_base_test.cpp
  LIBS tessard_service_base)
