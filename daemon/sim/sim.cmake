# Simulated HID devices (one model per catalogue entry) and the in-process HID bus over them.
add_library(tessard_sim_hid STATIC
  ${CMAKE_CURRENT_LIST_DIR}/sim_device.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sim_host_view.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sim_hid_bus.cpp)
target_include_directories(tessard_sim_hid PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(tessard_sim_hid PUBLIC tessard_codec tessard_config)
target_link_libraries(tessard_sim INTERFACE tessard_sim_hid)

