# The simulator's scenario language and command grammar, shared by tessardd-sim and the device lab.
add_library(tessard_sim_scenario STATIC
  ${CMAKE_CURRENT_LIST_DIR}/scenario/hex.cpp
  ${CMAKE_CURRENT_LIST_DIR}/scenario/scenario.cpp
  ${CMAKE_CURRENT_LIST_DIR}/scenario/command.cpp)
target_include_directories(tessard_sim_scenario PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(tessard_sim_scenario PUBLIC tessard_sim_hid tessard_config
  PRIVATE nlohmann_json::nlohmann_json protobuf::libprotobuf)

