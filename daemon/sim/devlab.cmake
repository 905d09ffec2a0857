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

# The full firmware update in tessardd. Images are signed with the lab's test key, so the test
# runs only in a build whose release key is that key's public half:
#   cmake -DTESSARD_RELEASE_PUBLIC_KEY=$(cat daemon/tests/data/devlab/devlab_test_signing_key.pub) ...
set(_devlab_key_dir ${CMAKE_SOURCE_DIR}/daemon/tests/data/devlab)
set(_devlab_firmware_test ${CMAKE_SOURCE_DIR}/daemon/tests/devlab_firmware_test.py)
# The same update with the service killed at each stage and started again in the same lab.
set(_devlab_firmware_kill_test ${CMAKE_SOURCE_DIR}/daemon/tests/devlab_firmware_kill_test.py)
file(STRINGS ${_devlab_key_dir}/devlab_test_signing_key.pub _devlab_test_key LIMIT_COUNT 1)
string(TOLOWER "${_devlab_test_key}" _devlab_test_key)
string(TOLOWER "${TESSARD_RELEASE_PUBLIC_KEY}" _devlab_build_key)
if(_devlab_test_key STREQUAL _devlab_build_key)
  tessard_add_python_test(NAME devlab_firmware_test SCRIPT ${_devlab_firmware_test}
    TIMEOUT 120
    ENV TESSARD_DEVLAB=$<TARGET_FILE:tessard-devlab> TESSARDD=$<TARGET_FILE:tessardd>
        TESSARD_PROTO=${CMAKE_SOURCE_DIR}/proto/tessard.proto
        TESSARD_DEVLAB_SIGNING_KEY=${_devlab_key_dir}/devlab_test_signing_key.pem)
  set_tests_properties(devlab_firmware_test PROPERTIES SKIP_RETURN_CODE 77)
  tessard_add_python_test(NAME devlab_firmware_kill_test SCRIPT ${_devlab_firmware_kill_test}
    TIMEOUT 240
    ENV TESSARD_DEVLAB=$<TARGET_FILE:tessard-devlab> TESSARDD=$<TARGET_FILE:tessardd>
        TESSARD_PROTO=${CMAKE_SOURCE_DIR}/proto/tessard.proto
        TESSARD_DEVLAB_SIGNING_KEY=${_devlab_key_dir}/devlab_test_signing_key.pem)
  set_tests_properties(devlab_firmware_kill_test PROPERTIES SKIP_RETURN_CODE 77)
else()
  foreach(_t ${_devlab_firmware_test} ${_devlab_firmware_kill_test})
    tessard_test_not_built(FILE ${_t}
      REASON "images are signed with the lab's test key, and this build's release key is another")
  endforeach()
endif()
