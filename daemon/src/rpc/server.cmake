# gRPC call layer on nghttp2: routing, token check, call handling, HTTP/2 server.

add_library(tessard_grpc STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/call_handling.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/call_runner.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/check_token.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/connection.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/request_quota.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/tessard_server.cpp)
target_include_directories(tessard_grpc PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(tessard_grpc
  PUBLIC tessard_base tessard_proto tessard::nghttp2 tessard::asio Threads::Threads
  PRIVATE tessard::sodium tessard_wire_codec)
target_link_libraries(tessard_wire INTERFACE tessard_grpc)

# Stub service for tests and benchmarks, and a server program around it.
add_library(tessard_rpc_stub STATIC ${CMAKE_CURRENT_SOURCE_DIR}/tests/stub_service.cpp)
target_link_libraries(tessard_rpc_stub PUBLIC tessard_grpc)
add_executable(tessard-rpc-stub ${CMAKE_CURRENT_SOURCE_DIR}/tests/stub_server_main.cpp)
target_link_libraries(tessard-rpc-stub PRIVATE tessard_rpc_stub)
tessard_test_code(tessard_rpc_stub tessard-rpc-stub)

tessard_add_test(NAME rpc_server_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/rpc_server_test.cpp ${CMAKE_CURRENT_SOURCE_DIR}/tests/rpc_connections_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/tests/rpc_call_handling_test.cpp
  LIBS tessard_rpc_stub BATCHED)
foreach(t rpc_h2 rpc_grpcio rpc_stop rpc_limits)
  tessard_add_python_test(NAME ${t}_test SCRIPT ${CMAKE_CURRENT_SOURCE_DIR}/tests/${t}_test.py
    ENV TESSARD_RPC_STUB=$<TARGET_FILE:tessard-rpc-stub>)
endforeach()
