# tessardd as a process: start to ready line, resident memory after start and under Subscribe,
# idle CPU with no client, one idle connection and one Subscribe call. To compare with another
# build, run startup_bench.py by hand with that build's tessardd as the second argument.
# Run: cmake --build <dir> --target bench_service_startup
add_custom_target(bench_service_startup
  COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/startup_bench.py
          --client $<TARGET_FILE:subscribe_bench_client> $<TARGET_FILE:tessardd>
  DEPENDS tessardd subscribe_bench_client
  USES_TERMINAL)
