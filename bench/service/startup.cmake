# tessardd as a process: start to ready line, resident memory after start, idle CPU over 60 s.
# Run: cmake --build <dir> --target bench_service_startup
add_custom_target(bench_service_startup
  COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/startup_bench.py $<TARGET_FILE:tessardd>
  DEPENDS tessardd
  USES_TERMINAL)
