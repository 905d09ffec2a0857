# tessard-devlab: the production programs against simulated devices on a umockdev testbed.
# A development and test tool; not installed.
add_library(tessard_devlab STATIC
  ${CMAKE_CURRENT_LIST_DIR}/devlab/testbed.cpp
  ${CMAKE_CURRENT_LIST_DIR}/devlab/lab.cpp)
target_include_directories(tessard_devlab PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(tessard_devlab PUBLIC tessard_sim_scenario tessard_sim_hid tessard_sim_dfu tessard::umockdev)

add_executable(tessard-devlab ${CMAKE_CURRENT_LIST_DIR}/devlab/main.cpp)
target_link_libraries(tessard-devlab PRIVATE tessard_devlab)

# The production service under the lab, driven through gRPC. Exit code 77: umockdev cannot run
# here, reported as skipped.
tessard_add_python_test(NAME devlab_service_test SCRIPT ${CMAKE_SOURCE_DIR}/daemon/tests/devlab_service_test.py
  TIMEOUT 120
  ENV TESSARD_DEVLAB=$<TARGET_FILE:tessard-devlab> TESSARDD=$<TARGET_FILE:tessardd>
      TESSARD_PROTO=${CMAKE_SOURCE_DIR}/proto/tessard.proto)
set_tests_properties(devlab_service_test PROPERTIES SKIP_RETURN_CODE 77)

# The launcher the desktop program starts as its tessardd (TESSARDD_PATH) for ./dev run --lab.
tessard_add_python_test(NAME devlab_launcher_test SCRIPT ${CMAKE_SOURCE_DIR}/daemon/tests/devlab_launcher_test.py
  TIMEOUT 120
  ENV TESSARD_DEVLAB=$<TARGET_FILE:tessard-devlab> TESSARDD=$<TARGET_FILE:tessardd>
      TESSARD_LAB_LAUNCHER=${CMAKE_CURRENT_LIST_DIR}/devlab/tessardd-lab)
set_tests_properties(devlab_launcher_test PROPERTIES SKIP_RETURN_CODE 77)

# The host side of a firmware update (hidapi, then libusb), for the lab's own test.
add_executable(tessard-devlab-dfu-probe ${CMAKE_CURRENT_LIST_DIR}/devlab/dfu_probe.cpp)
target_link_libraries(tessard-devlab-dfu-probe PRIVATE tessard_firmware tessard_codec)
tessard_add_python_test(NAME devlab_dfu_test SCRIPT ${CMAKE_SOURCE_DIR}/daemon/tests/devlab_dfu_test.py
  TIMEOUT 120
  ENV TESSARD_DEVLAB=$<TARGET_FILE:tessard-devlab> TESSARD_DFU_PROBE=$<TARGET_FILE:tessard-devlab-dfu-probe>)
set_tests_properties(devlab_dfu_test PROPERTIES SKIP_RETURN_CODE 77)

tessard_add_test(NAME devlab_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/devlab/devlab_test.cpp LIBS tessard_devlab)
tessard_add_python_test(NAME devlab_lab_test SCRIPT ${CMAKE_SOURCE_DIR}/daemon/tests/devlab_lab_test.py
  TIMEOUT 120 ENV TESSARD_DEVLAB=$<TARGET_FILE:tessard-devlab>)
set_tests_properties(devlab_lab_test PROPERTIES SKIP_RETURN_CODE 77)

# tessardd-labkey: the production tessardd (its main.cpp, compiled as tessardd's is) with the lab's
# test key as its release key, for the firmware tests below, whose images are signed with that
# key. It runs in every build, whatever TESSARD_RELEASE_PUBLIC_KEY is; a test program only, not
# staged. tessardd itself is built exactly as without it.
set(_devlab_key_dir ${CMAKE_SOURCE_DIR}/daemon/tests/data/devlab)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_devlab_key_dir}/devlab_test_signing_key.pub)
file(STRINGS ${_devlab_key_dir}/devlab_test_signing_key.pub _devlab_test_key LIMIT_COUNT 1)
string(LENGTH "${_devlab_test_key}" _devlab_test_key_len)
if(NOT _devlab_test_key MATCHES "^[0-9a-fA-F]+$" OR NOT _devlab_test_key_len EQUAL 64)
  message(FATAL_ERROR "devlab_test_signing_key.pub must hold 64 hexadecimal digits")
endif()
# The key only on the file that installs it; main.cpp is tessardd's own object (daemon/).
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/devlab/tessardd_labkey.cpp PROPERTIES
  COMPILE_DEFINITIONS TESSARD_LAB_RELEASE_PUBLIC_KEY="${_devlab_test_key}")
add_executable(tessardd-labkey $<TARGET_OBJECTS:tessardd_main> ${CMAKE_CURRENT_LIST_DIR}/devlab/tessardd_labkey.cpp)
target_link_libraries(tessardd-labkey PRIVATE tessardd_core)

# The full firmware update in tessardd-labkey.
tessard_add_python_test(NAME devlab_firmware_test SCRIPT ${CMAKE_SOURCE_DIR}/daemon/tests/devlab_firmware_test.py
  TIMEOUT 120
  ENV TESSARD_DEVLAB=$<TARGET_FILE:tessard-devlab> TESSARDD=$<TARGET_FILE:tessardd-labkey>
      TESSARD_PROTO=${CMAKE_SOURCE_DIR}/proto/tessard.proto
      TESSARD_DEVLAB_SIGNING_KEY=${_devlab_key_dir}/devlab_test_signing_key.pem)
set_tests_properties(devlab_firmware_test PROPERTIES SKIP_RETURN_CODE 77)
# The same update with the service killed at each stage and started again in the same lab.
tessard_add_python_test(NAME devlab_firmware_kill_test SCRIPT ${CMAKE_SOURCE_DIR}/daemon/tests/devlab_firmware_kill_test.py
  TIMEOUT 240
  ENV TESSARD_DEVLAB=$<TARGET_FILE:tessard-devlab> TESSARDD=$<TARGET_FILE:tessardd-labkey>
      TESSARD_PROTO=${CMAKE_SOURCE_DIR}/proto/tessard.proto
      TESSARD_DEVLAB_SIGNING_KEY=${_devlab_key_dir}/devlab_test_signing_key.pem)
set_tests_properties(devlab_firmware_kill_test PROPERTIES SKIP_RETURN_CODE 77)

# Not under the thread sanitizer: umockdev's worker thread, which calls the lab's handlers, hands
# the lab's memory over through GLib's locks, futex operations the sanitizer cannot see, so every
# run reports races that are none. The address build runs them.
if(TESSARD_SANITIZE STREQUAL "thread")
  set_tests_properties(devlab_service_test devlab_launcher_test devlab_dfu_test devlab_lab_test
    devlab_firmware_test devlab_firmware_kill_test PROPERTIES DISABLED TRUE)
endif()
