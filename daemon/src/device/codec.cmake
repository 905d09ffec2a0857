# HID codec: the hardware seam (HidBackend), its hidapi backend, input parsing and the
# configuration codec of every device family.
add_library(tessard_codec STATIC
  ${CMAKE_CURRENT_LIST_DIR}/hid_hidapi.cpp
  ${CMAKE_CURRENT_LIST_DIR}/input.cpp
  ${CMAKE_CURRENT_LIST_DIR}/codec.cpp)
target_include_directories(tessard_codec PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(tessard_codec PUBLIC tessard_base tessard_config PRIVATE tessard::hidapi)
target_link_libraries(tessard_device INTERFACE tessard_codec)

foreach(_t codec_read_test codec_write_test codec_command_test input_parse_test input_read_test hid_hidapi_test)
  tessard_add_test(NAME ${_t} SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/${_t}.cpp LIBS tessard_codec tessard_test_support)
endforeach()
