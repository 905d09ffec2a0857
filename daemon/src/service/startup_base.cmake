# Session token and installer entry: the start-up steps that need nothing but the platform layer.
tessard_add_service_library(tessard_service_base
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/token.cpp
          ${CMAKE_CURRENT_LIST_DIR}/uninstall_entry.cpp
  LIBS tessard_platform tessard::sodium)

tessard_add_test(NAME service_base_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/service_base_test.cpp
  LIBS tessard_service_base)
