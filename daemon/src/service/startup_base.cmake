# Session token and installer entry: the start-up steps that need nothing but the platform layer.
tessard_add_service_library(tessard_service_base
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/token.cpp
          ${CMAKE_CURRENT_LIST_DIR}/uninstall_entry.cpp
  LIBS tessard_platform tessard::sodium)
# Its tests are in startup_tests (startup.cmake).
