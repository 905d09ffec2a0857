# Start-up, the shutdown watcher and the program's life cycle (service_main).
tessard_add_service_library(tessard_service_startup
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/startup.cpp
          ${CMAKE_CURRENT_LIST_DIR}/shutdown.cpp
  LIBS tessard_service_ops tessard_service_base tessard_grpc tessard_supervisor tessard_profiles tessard_platform
       Threads::Threads)

set(_startup_tests startup_test shutdown_test blocking_pool_test service_base_test)
list(TRANSFORM _startup_tests REPLACE "(.+)" "${CMAKE_CURRENT_LIST_DIR}/tests/\\1.cpp")
tessard_add_test(NAME startup_tests SOURCES ${_startup_tests} LIBS tessard_service_startup BATCHED)
