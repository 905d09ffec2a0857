# The application update operations (CheckForUpdate, StartUpdate, DownloadUpdate, ApplyUpdate).
tessard_add_service_library(tessard_update_ops
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/update_ops.cpp
  LIBS tessard_service_ops tessard_ota)

# ApplyUpdate in a process of its own: a stand-in service program, run by the hand-off test.
add_executable(update_ops_fake_daemon ${CMAKE_CURRENT_LIST_DIR}/tests/update_ops_fake_daemon.cpp)
target_link_libraries(update_ops_fake_daemon PRIVATE tessard_update_ops)
tessard_test_code(update_ops_fake_daemon)

# Stream and ApplyUpdate tests against the ota area's loopback server, signed with a test key,
# and the hand-off with the stand-in service.
tessard_add_ota_net_test(NAME update_ops_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/update_ops_test.cpp ${CMAKE_CURRENT_LIST_DIR}/tests/update_ops_handoff_test.cpp
  LIBS tessard_update_ops tessard_zip_test_writer tessard::sodium OpenSSL::Crypto tessard::compression BATCHED)
add_dependencies(update_ops_tests update_ops_fake_daemon)
target_compile_definitions(update_ops_tests PRIVATE
  UPDATE_OPS_FAKE_DAEMON="$<TARGET_FILE:update_ops_fake_daemon>")
