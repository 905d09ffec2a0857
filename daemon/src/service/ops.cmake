# DaemonService with its operations, the Subscribe stream, the presence mapping and the device
# access operations.
tessard_add_service_library(tessard_service_ops
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/blocking_pool.cpp
          ${CMAKE_CURRENT_LIST_DIR}/daemon_service.cpp
          ${CMAKE_CURRENT_LIST_DIR}/device_access_ops.cpp
          ${CMAKE_CURRENT_LIST_DIR}/no_operations.cpp
          ${CMAKE_CURRENT_LIST_DIR}/presence.cpp
          ${CMAKE_CURRENT_LIST_DIR}/subscribe_stream.cpp
  LIBS tessard_grpc tessard_supervisor tessard_profiles tessard_config tessard_platform Threads::Threads)

set(_ops_tests ops_operations_test ops_subscribe_test ops_device_access_test ops_profile_files_test long_operation_test)
list(TRANSFORM _ops_tests REPLACE "(.+)" "${CMAKE_CURRENT_LIST_DIR}/tests/\\1.cpp")
tessard_add_test(NAME ops_tests SOURCES ${_ops_tests} LIBS tessard_service_ops tessard_test_support BATCHED)
