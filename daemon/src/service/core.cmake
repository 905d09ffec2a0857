# DaemonService with its operations and the Subscribe stream, start-up and the orderly stop.
find_package(Protobuf REQUIRED)
add_library(tessard_service STATIC
  ${CMAKE_CURRENT_LIST_DIR}/daemon_service.cpp
  ${CMAKE_CURRENT_LIST_DIR}/subscribe_stream.cpp
  ${CMAKE_CURRENT_LIST_DIR}/startup.cpp)
target_include_directories(tessard_service PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(tessard_service PUBLIC
  tessard_service_base tessard_grpc tessard_supervisor tessard_profiles tessard_config tessard_platform
  Threads::Threads)
target_link_libraries(tessardd_core INTERFACE tessard_service)

foreach(_t service_ops_test subscribe_stream_test)
  if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/tests/${_t}.cpp)
    tessard_add_test(NAME ${_t} SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/${_t}.cpp LIBS tessard_service)
  endif()
endforeach()
