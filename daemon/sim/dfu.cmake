# The simulated DfuSe bootloader and the in-process USB bus over it.
add_library(tessard_sim_dfu STATIC
  ${CMAKE_CURRENT_LIST_DIR}/sim_dfu_device.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sim_dfu_bus.cpp)
target_include_directories(tessard_sim_dfu PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(tessard_sim_dfu PUBLIC tessard_sim_hid tessard_firmware)
target_link_libraries(tessard_sim INTERFACE tessard_sim_dfu)

