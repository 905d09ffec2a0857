# Device firmware: the encrypted container, the USB seam with its libusb backend, the bootloader
# scans and the DFU flasher.

# The two firmware decryption keys are secrets: they live in a file outside the repository
# (two lines of 64 hexadecimal digits, key id 0 then key id 1). Without it the build has no key
# and refuses encrypted images with the key error.
set(TESSARD_FIRMWARE_KEY_FILE "" CACHE FILEPATH
    "File with the two firmware decryption keys (64 hex digits per line); empty: a build without keys")

set(_fw_have_keys false)
set(_fw_key_bytes "0")
if(TESSARD_FIRMWARE_KEY_FILE)
  if(NOT EXISTS "${TESSARD_FIRMWARE_KEY_FILE}")
    message(FATAL_ERROR "TESSARD_FIRMWARE_KEY_FILE names a file that does not exist")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${TESSARD_FIRMWARE_KEY_FILE}")
  file(STRINGS "${TESSARD_FIRMWARE_KEY_FILE}" _fw_lines REGEX "[0-9a-fA-F]")
  list(LENGTH _fw_lines _fw_count)
  set(_fw_hex "")
  if(_fw_count EQUAL 2)
    foreach(_l ${_fw_lines})
      string(STRIP "${_l}" _l)
      string(LENGTH "${_l}" _len)
      if(NOT _l MATCHES "^[0-9a-fA-F]+$" OR NOT _len EQUAL 64)
        set(_fw_hex "bad")
      endif()
      string(APPEND _fw_hex "${_l}")
    endforeach()
  endif()
  string(LENGTH "${_fw_hex}" _fw_hex_len)
  if(NOT _fw_hex_len EQUAL 128)
    # The message never repeats the file's contents.
    message(FATAL_ERROR "TESSARD_FIRMWARE_KEY_FILE must hold two lines of 64 hexadecimal digits")
  endif()
  string(REGEX REPLACE "([0-9a-fA-F][0-9a-fA-F])" "0x\\1," _fw_key_bytes "${_fw_hex}")
  set(_fw_have_keys true)
endif()
set(_fw_keys_cpp ${CMAKE_CURRENT_BINARY_DIR}/fw_build_keys.cpp)
file(CONFIGURE OUTPUT ${_fw_keys_cpp} CONTENT "// Generated from TESSARD_FIRMWARE_KEY_FILE.
namespace tessard::ota {
extern const bool fw_build_has_keys = ${_fw_have_keys};
extern const unsigned char fw_build_keys[64] = {${_fw_key_bytes}};
}
")
unset(_fw_key_bytes)
unset(_fw_hex)
unset(_fw_lines)

add_library(tessard_firmware STATIC
  ${CMAKE_CURRENT_LIST_DIR}/fw_container.cpp
  ${CMAKE_CURRENT_LIST_DIR}/usb_libusb.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bootloader_scan.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dfu_flasher.cpp
  ${_fw_keys_cpp})
target_include_directories(tessard_firmware PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(tessard_firmware
  PUBLIC tessard_base tessard_config tessard_platform
  PRIVATE tessard::libusb tessard::sodium)
target_link_libraries(tessard_ota INTERFACE tessard_firmware)

# The container, the libusb backend, and the flasher and scan tests, which run against the simulated
# bootloader (daemon/sim, defined later; a target may name a library before it exists).
tessard_add_test(NAME dfu_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/dfu_flasher_test.cpp ${CMAKE_CURRENT_LIST_DIR}/tests/bootloader_scan_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tests/fw_container_test.cpp ${CMAKE_CURRENT_LIST_DIR}/tests/usb_libusb_test.cpp
  LIBS tessard_firmware tessard_sim_dfu tessard::sodium tessard_test_support BATCHED)
if(TESSARD_FIRMWARE_KEY_FILE)
  # The container test reads the key file itself to seal containers the built-in keys must open.
  target_compile_definitions(dfu_tests PRIVATE TESSARD_TEST_FIRMWARE_KEY_FILE="${TESSARD_FIRMWARE_KEY_FILE}")
endif()

# The container reader under the fuzzer, with a key of its own; seeds in fuzz/fw_container/.
tessard_add_fuzz(NAME fw_container_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz/fw_container_fuzz.cpp ${CMAKE_CURRENT_LIST_DIR}/fw_container.cpp
          ${_fw_keys_cpp}
  LIBS tessard::sodium
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/fuzz/fw_container)
