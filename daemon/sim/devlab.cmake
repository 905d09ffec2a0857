# tessard-devlab: the production programs against simulated devices on a umockdev testbed.
# A development and test tool; not installed.
find_package(PkgConfig QUIET)
if(PKG_CONFIG_FOUND)
  pkg_check_modules(TESSARD_UMOCKDEV IMPORTED_TARGET umockdev-1.0 gobject-2.0)
endif()
if(NOT TESSARD_UMOCKDEV_FOUND)
  message(STATUS "umockdev-1.0 not found: tessard-devlab is not built")
  return()
endif()

add_library(tessard_devlab STATIC
  ${CMAKE_CURRENT_LIST_DIR}/devlab/scenario.cpp
  ${CMAKE_CURRENT_LIST_DIR}/devlab/lab.cpp)
target_include_directories(tessard_devlab PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(tessard_devlab PUBLIC tessard_sim_hid PkgConfig::TESSARD_UMOCKDEV)

add_executable(tessard-devlab ${CMAKE_CURRENT_LIST_DIR}/devlab/main.cpp)
target_link_libraries(tessard-devlab PRIVATE tessard_devlab)
