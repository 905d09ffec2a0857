# Start-up, the shutdown watcher and the program's life cycle (service_main).
tessard_add_service_library(tessard_service_startup
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/startup.cpp
          ${CMAKE_CURRENT_LIST_DIR}/shutdown.cpp
  LIBS tessard_service_ops tessard_service_base tessard_grpc tessard_supervisor tessard_profiles tessard_platform
       Threads::Threads)

foreach(_t startup_test shutdown_test blocking_pool_test)
  tessard_add_test(NAME ${_t} SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/${_t}.cpp LIBS tessard_service_startup)
endforeach()
