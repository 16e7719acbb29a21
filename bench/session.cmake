# Sessions over UDP next to Ravlin's TCP, as a table: a plain program.
add_executable(bench_session ${CMAKE_CURRENT_SOURCE_DIR}/session_bench.cpp)
target_link_libraries(bench_session PRIVATE Ravlin::ravlin)
find_package(Threads REQUIRED)
target_link_libraries(bench_session PRIVATE Threads::Threads)
ravlin_warnings(bench_session)
