# HID codec: the hardware seam (HidBackend), its hidapi backend, and the codec with each device
# family's report layouts in a module of its own under families/ (tested there).
set(_families button_box handbrake haptics led_controller pedals shifter wheel_hub)
list(TRANSFORM _families REPLACE "(.+)" "${CMAKE_CURRENT_LIST_DIR}/families/\\1.cpp" OUTPUT_VARIABLE _family_sources)
list(TRANSFORM _families REPLACE "(.+)" "${CMAKE_CURRENT_LIST_DIR}/families/tests/\\1_test.cpp" OUTPUT_VARIABLE _family_tests)

add_library(tessard_codec STATIC
  ${CMAKE_CURRENT_LIST_DIR}/hid_hidapi.cpp
  ${CMAKE_CURRENT_LIST_DIR}/codec.cpp
  ${_family_sources})
target_include_directories(tessard_codec PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(tessard_codec PUBLIC tessard_base tessard_config PRIVATE tessard::hidapi)
target_link_libraries(tessard_device INTERFACE tessard_codec)
# Each family's module names its layout constants alike (kReportLen, kInReply...), so the family
# sources are compiled one by one.
set_source_files_properties(${_family_sources} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)

set(_codec_tests codec_read_test codec_write_test codec_command_test input_parse_test input_read_test hid_hidapi_test)
list(TRANSFORM _codec_tests REPLACE "(.+)" "${CMAKE_CURRENT_LIST_DIR}/tests/\\1.cpp")
tessard_add_test(NAME codec_tests SOURCES ${_codec_tests} LIBS tessard_codec tessard_test_support BATCHED)

# One program for every family's own bytes: its replies, reports and input layout.
tessard_add_test(NAME families_test SOURCES ${_family_tests} LIBS tessard_codec tessard_test_support BATCHED)
