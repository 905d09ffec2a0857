# The application update operations (CheckForUpdate, StartUpdate, DownloadUpdate, ApplyUpdate).
add_library(tessard_update_ops STATIC ${CMAKE_CURRENT_LIST_DIR}/update_ops.cpp)
target_include_directories(tessard_update_ops PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(tessard_update_ops PUBLIC tessard_service_ops tessard_ota)
target_link_libraries(tessardd_core INTERFACE tessard_update_ops)

# Stream and ApplyUpdate tests against the ota area's loopback server, signed with a test key.
tessard_add_test(NAME update_ops_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/update_ops_test.cpp
          ${CMAKE_SOURCE_DIR}/daemon/src/ota/tests/net_test_support.cpp
          ${CMAKE_SOURCE_DIR}/daemon/src/ota/tests/zip_test_writer.cpp
  LIBS tessard_update_ops tessard::sodium OpenSSL::Crypto tessard::compression)
target_compile_definitions(update_ops_test PRIVATE
  TESSARD_OTA_TEST_SERVER="${CMAKE_SOURCE_DIR}/daemon/src/ota/tests/net_test_server.py")

# ApplyUpdate in a process of its own: a stand-in service program and the test that runs it.
add_executable(update_ops_fake_daemon ${CMAKE_CURRENT_LIST_DIR}/tests/update_ops_fake_daemon.cpp)
target_link_libraries(update_ops_fake_daemon PRIVATE tessard_update_ops)
tessard_add_test(NAME update_ops_handoff_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/update_ops_handoff_test.cpp
          ${CMAKE_SOURCE_DIR}/daemon/src/ota/tests/zip_test_writer.cpp
  LIBS tessard_platform tessard::compression)
add_dependencies(update_ops_handoff_test update_ops_fake_daemon)
target_compile_definitions(update_ops_handoff_test PRIVATE
  UPDATE_OPS_FAKE_DAEMON="$<TARGET_FILE:update_ops_fake_daemon>")
