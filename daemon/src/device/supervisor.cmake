# The device supervisor: the thread that owns every HID handle, its command channel and the
# published device table.
tessard_add_test(NAME supervisor_channel_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/supervisor_channel_test.cpp
  LIBS Threads::Threads)
