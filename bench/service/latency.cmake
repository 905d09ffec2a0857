# tessardd-sim as a process: simulated input report to the Subscribe item that carries it, and
# CPU with three simulated devices streaming input to one subscriber.
# Run: cmake --build <dir> --target bench_service_latency
add_custom_target(bench_service_latency
  COMMAND ${CMAKE_COMMAND} -E env TESSARDD_SIM=$<TARGET_FILE:tessardd-sim>
          TESSARD_PYTHON_PROTO=${CMAKE_BINARY_DIR}/python
          /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/latency_bench.py
  DEPENDS tessardd-sim tessard_python_proto
  USES_TERMINAL)
