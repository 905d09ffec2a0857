# tessardd-sim as a process: simulated input report to the Subscribe item that carries it, and
# CPU with three simulated devices streaming input to one subscriber.
# Run: cmake --build <dir> --target bench_service_latency
tessard_sim_bench(NAME bench_service_latency SCRIPT ${CMAKE_CURRENT_LIST_DIR}/latency_bench.py)
