# tessardd-sim: the service over the in-process simulated HID bus, driven by a JSON scenario.
add_library(tessardd_sim_world STATIC ${CMAKE_CURRENT_LIST_DIR}/tessardd_sim_world.cpp)
target_include_directories(tessardd_sim_world PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(tessardd_sim_world PUBLIC tessard_sim_scenario tessard_sim_hid tessard_profiles tessard_config
  PRIVATE nlohmann_json::nlohmann_json protobuf::libprotobuf Threads::Threads)

# The scripted device-access answers.
add_library(tessardd_sim_access STATIC ${CMAKE_CURRENT_LIST_DIR}/sim_device_access.cpp)
target_include_directories(tessardd_sim_access PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(tessardd_sim_access PUBLIC tessard_proto nlohmann_json::nlohmann_json)

add_executable(tessardd-sim ${CMAKE_CURRENT_LIST_DIR}/tessardd_sim_main.cpp)
target_compile_definitions(tessardd-sim PRIVATE
  TESSARD_SIM_DEFAULT_SCENARIO="${CMAKE_CURRENT_LIST_DIR}/scenarios/default.json")
target_link_libraries(tessardd-sim PRIVATE tessardd_sim_world tessardd_sim_access tessardd_core tessard_sim_dfu nlohmann_json::nlohmann_json)

# Python message classes of the wire protocol, for the black-box tests.
set(TESSARD_PYTHON_PROTO_DIR ${CMAKE_BINARY_DIR}/python)
add_custom_command(
  OUTPUT ${TESSARD_PYTHON_PROTO_DIR}/tessard_pb2.py
  COMMAND ${CMAKE_COMMAND} -E make_directory ${TESSARD_PYTHON_PROTO_DIR}
  COMMAND protobuf::protoc --python_out=${TESSARD_PYTHON_PROTO_DIR} -I${CMAKE_SOURCE_DIR}/proto
          ${CMAKE_SOURCE_DIR}/proto/tessard.proto
  DEPENDS ${CMAKE_SOURCE_DIR}/proto/tessard.proto
  VERBATIM)
add_custom_target(tessard_python_proto ALL DEPENDS ${TESSARD_PYTHON_PROTO_DIR}/tessard_pb2.py)
add_dependencies(tessardd-sim tessard_python_proto)


file(GLOB _sim_py_tests CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/daemon/tests/sim_*_test.py)
foreach(_py ${_sim_py_tests})
  get_filename_component(_name ${_py} NAME_WE)
  tessard_add_python_test(NAME ${_name} SCRIPT ${_py}
    ENV TESSARDD_SIM=$<TARGET_FILE:tessardd-sim> TESSARD_PYTHON_PROTO=${TESSARD_PYTHON_PROTO_DIR})
endforeach()
