# tessardd-sim under local floods: a well-behaved client's GetInfo latency while other programs
# hold connections (idle, slowloris) or half-sent requests, and the service's memory meanwhile.
# Run: cmake --build <dir> --target bench_service_flood
tessard_sim_bench(NAME bench_service_flood SCRIPT ${CMAKE_CURRENT_LIST_DIR}/flood_bench.py)
