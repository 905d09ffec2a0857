# Start-up, the shutdown watcher and the program's life cycle (service_main).
add_library(tessard_service_startup STATIC
  ${CMAKE_CURRENT_LIST_DIR}/startup.cpp
  ${CMAKE_CURRENT_LIST_DIR}/shutdown.cpp)
target_include_directories(tessard_service_startup PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(tessard_service_startup PUBLIC
  tessard_service_ops tessard_service_base tessard_grpc tessard_supervisor tessard_profiles tessard_platform
  Threads::Threads)
target_link_libraries(tessardd_core INTERFACE tessard_service_startup)

foreach(_t startup_test shutdown_test blocking_pool_test)
  tessard_add_test(NAME ${_t} SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/${_t}.cpp LIBS tessard_service_startup)
endforeach()
