# The device supervisor: the thread that owns every HID handle, its command channel and the
# published device table.
add_library(tessard_supervisor STATIC
  ${CMAKE_CURRENT_LIST_DIR}/supervisor.cpp
  ${CMAKE_CURRENT_LIST_DIR}/supervisor_device.cpp)
target_include_directories(tessard_supervisor PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(tessard_supervisor PUBLIC tessard_codec tessard_profiles tessard_config Threads::Threads)
target_link_libraries(tessard_device INTERFACE tessard_supervisor)

# Loop and connection tests run on a scripted bus (daemon/tests/support/fake_hid.h).
# End to end against the simulated devices too (supervisor_sim_test).
tessard_add_test(NAME supervisor_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/supervisor_loop_test.cpp ${CMAKE_CURRENT_LIST_DIR}/tests/supervisor_connect_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/supervisor_sim_test.cpp
  LIBS tessard_supervisor tessard_sim_hid tessard_test_support BATCHED)
