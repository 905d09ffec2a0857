# Device configuration records, model catalogue and conversion to/from the wire message.
set(_tessard_config_sources
  ${CMAKE_CURRENT_LIST_DIR}/config.cpp
  ${CMAKE_CURRENT_LIST_DIR}/catalogue.cpp)
set(_tessard_config_libs tessard_platform)
if(TARGET tessard_proto AND EXISTS ${CMAKE_CURRENT_LIST_DIR}/config_proto.cpp)
  list(APPEND _tessard_config_sources ${CMAKE_CURRENT_LIST_DIR}/config_proto.cpp)
  list(APPEND _tessard_config_libs tessard_proto)
endif()
add_library(tessard_config STATIC ${_tessard_config_sources})
target_include_directories(tessard_config PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(tessard_config PUBLIC ${_tessard_config_libs})
target_link_libraries(tessard_device INTERFACE tessard_config)

tessard_add_test(NAME config_records_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/config_records_test.cpp LIBS tessard_config)
tessard_add_test(NAME catalogue_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/catalogue_test.cpp LIBS tessard_config)
if(TARGET tessard_proto AND EXISTS ${CMAKE_CURRENT_LIST_DIR}/tests/config_proto_test.cpp)
  tessard_add_test(NAME config_proto_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/config_proto_test.cpp LIBS tessard_config)
endif()
