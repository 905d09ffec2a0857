# CheckDeviceFirmware, StartDeviceFirmwareUpdate and the firmware update stream.
add_library(tessard_firmware_ops STATIC ${CMAKE_CURRENT_LIST_DIR}/firmware_ops.cpp)
target_include_directories(tessard_firmware_ops PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(tessard_firmware_ops PUBLIC tessard_service_ops tessard_ota)
target_link_libraries(tessardd_core INTERFACE tessard_firmware_ops)

# In-process tests over the simulated HID bus and bootloader, manifest and images served by the
# ota area's loopback server.
foreach(_t firmware_ops_stream_test firmware_ops_check_test)
  tessard_add_test(NAME ${_t}
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/${_t}.cpp ${CMAKE_SOURCE_DIR}/daemon/src/ota/tests/net_test_support.cpp
    LIBS tessard_firmware_ops tessard_sim_dfu tessard_test_support tessard::sodium OpenSSL::Crypto)
  target_compile_definitions(${_t} PRIVATE
    TESSARD_OTA_TEST_SERVER="${CMAKE_SOURCE_DIR}/daemon/src/ota/tests/net_test_server.py")
endforeach()
