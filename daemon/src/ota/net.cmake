# Manifests, versions and locations, signatures, the HTTPS client and the verified download.

set(TESSARD_UPDATE_HOST "software.quendral.com" CACHE STRING
    "Host of the built-in update and firmware manifest addresses")
# Release verification key (Ed25519, 64 hexadecimal digits). Its private half is kept outside the
# repository by whoever signs releases.
set(TESSARD_RELEASE_PUBLIC_KEY "1aa32d91f65dffdce13a9c765ef032cc13fe29c015061d0c268fc19a7453650f" CACHE STRING
    "Ed25519 public key that release packages and firmware images must be signed with")
# The built-in TLS root set: a PEM bundle or a folder of PEM .crt files. The package's own Mozilla
# folder, not the system bundle, which also holds roots added locally on the build machine.
set(TESSARD_ROOT_CA_SOURCE "/usr/share/ca-certificates/mozilla" CACHE PATH
    "PEM bundle or folder of root certificates built into the HTTPS client")

if(NOT TESSARD_RELEASE_PUBLIC_KEY MATCHES "^[0-9a-fA-F]+$")
  message(FATAL_ERROR "TESSARD_RELEASE_PUBLIC_KEY must be 64 hexadecimal digits")
endif()
string(LENGTH "${TESSARD_RELEASE_PUBLIC_KEY}" _ota_key_len)
if(NOT _ota_key_len EQUAL 64)
  message(FATAL_ERROR "TESSARD_RELEASE_PUBLIC_KEY must be 64 hexadecimal digits")
endif()

if(IS_DIRECTORY "${TESSARD_ROOT_CA_SOURCE}")
  file(GLOB _ota_root_files CONFIGURE_DEPENDS "${TESSARD_ROOT_CA_SOURCE}/*.crt")
else()
  set(_ota_root_files "${TESSARD_ROOT_CA_SOURCE}")
endif()
set(_ota_roots_cpp ${CMAKE_CURRENT_BINARY_DIR}/net_roots.cpp)
add_custom_command(
  OUTPUT ${_ota_roots_cpp}
  COMMAND ${TESSARD_PYTHON3} ${CMAKE_CURRENT_SOURCE_DIR}/net_gen_roots.py "${TESSARD_ROOT_CA_SOURCE}" ${_ota_roots_cpp}
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/net_gen_roots.py ${_ota_root_files}
  COMMENT "Generating the built-in TLS root set"
  VERBATIM)

add_library(tessard_ota_net STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/version.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/locations.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/signature.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/manifest.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/https.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/download.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/manifest_fetch.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/update_check.cpp
  ${_ota_roots_cpp})
target_include_directories(tessard_ota_net PUBLIC ${CMAKE_SOURCE_DIR})
target_compile_definitions(tessard_ota_net PRIVATE
  TESSARD_UPDATE_HOST="${TESSARD_UPDATE_HOST}"
  TESSARD_RELEASE_PUBLIC_KEY="${TESSARD_RELEASE_PUBLIC_KEY}")
target_link_libraries(tessard_ota_net
  PUBLIC tessard_platform
  PRIVATE tessard::curl tessard::sodium OpenSSL::Crypto nlohmann_json::nlohmann_json)
target_link_libraries(tessard_ota INTERFACE tessard_ota_net)

# Tests. The network tests start tests/net_test_server.py on 127.0.0.1 with a CA made at run time.
tessard_add_test(NAME ota_net_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/version_test.cpp ${CMAKE_CURRENT_SOURCE_DIR}/tests/manifest_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/tests/signature_test.cpp
  LIBS tessard_ota_net tessard::sodium BATCHED)

# tessard_add_ota_net_test(NAME name SOURCES src... LIBS lib... [BATCHED]): a test that plays the
# other side with the loopback server (tests/net_test_support.h); the service's update and firmware
# tests too.
# The server's client side is compiled once (tessard_ota_net_test_support).
set(_ota_tests ${CMAKE_CURRENT_SOURCE_DIR}/tests)
add_library(tessard_ota_net_test_support STATIC ${_ota_tests}/net_test_support.cpp)
target_compile_definitions(tessard_ota_net_test_support PRIVATE
  TESSARD_OTA_TEST_SERVER="${_ota_tests}/net_test_server.py")
target_link_libraries(tessard_ota_net_test_support PUBLIC tessard_ota_net)
tessard_test_code(tessard_ota_net_test_support)
function(tessard_add_ota_net_test)
  cmake_parse_arguments(T "BATCHED" "NAME" "SOURCES;LIBS" ${ARGN})
  set(_batched)
  if(T_BATCHED)
    set(_batched BATCHED)
  endif()
  tessard_add_test(NAME ${T_NAME} SOURCES ${T_SOURCES} LIBS ${T_LIBS} tessard_ota_net_test_support ${_batched})
endfunction()

tessard_add_ota_net_test(NAME ota_transfer_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/https_test.cpp ${CMAKE_CURRENT_SOURCE_DIR}/tests/download_test.cpp
  LIBS tessard_ota_net tessard::sodium OpenSSL::Crypto BATCHED)

# Both manifest readers under the fuzzer; seeds in fuzz/manifest/.
tessard_add_fuzz(NAME ota_manifest_fuzz
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/manifest_fuzz.cpp ${CMAKE_CURRENT_SOURCE_DIR}/manifest.cpp
  LIBS nlohmann_json::nlohmann_json
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/manifest)
