# CheckDeviceFirmware, StartDeviceFirmwareUpdate and the firmware update stream.
tessard_add_service_library(tessard_firmware_ops
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/firmware_ops.cpp
  LIBS tessard_service_ops tessard_ota)

# In-process tests over the simulated HID bus and bootloader, manifest and images served by the
# ota area's loopback server.
tessard_add_ota_net_test(NAME firmware_ops_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/firmware_ops_stream_test.cpp ${CMAKE_CURRENT_LIST_DIR}/tests/firmware_ops_check_test.cpp
  LIBS tessard_firmware_ops tessard_sim_dfu tessard_test_support tessard::sodium OpenSSL::Crypto BATCHED)
