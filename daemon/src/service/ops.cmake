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

foreach(_t ops_operations_test ops_subscribe_test ops_device_access_test ops_profile_files_test long_operation_test)
  tessard_add_test(NAME ${_t} SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/${_t}.cpp
    LIBS tessard_service_ops tessard_test_support)
endforeach()
