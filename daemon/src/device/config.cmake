# Device configuration records, model catalogue and conversion to/from the wire message.
add_library(tessard_config STATIC
  ${CMAKE_CURRENT_LIST_DIR}/config.cpp
  ${CMAKE_CURRENT_LIST_DIR}/catalogue.cpp
  ${CMAKE_CURRENT_LIST_DIR}/config_proto.cpp)
target_include_directories(tessard_config PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(tessard_config PUBLIC tessard_proto tessard_platform)
target_link_libraries(tessard_device INTERFACE tessard_config)

tessard_add_test(NAME config_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/config_records_test.cpp ${CMAKE_CURRENT_LIST_DIR}/tests/config_proto_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/catalogue_test.cpp
  LIBS tessard_config BATCHED)
