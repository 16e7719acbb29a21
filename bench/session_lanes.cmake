# Lanes of one session over a simulated lossy link with a fake clock: how much a
# bulk transfer on one lane delays a paced stream on another. A table, no sockets.
add_executable(bench_session_lanes ${CMAKE_CURRENT_SOURCE_DIR}/session_lanes_bench.cpp)
target_link_libraries(bench_session_lanes PRIVATE ravlin_internal)
ravlin_warnings(bench_session_lanes)
