# Ravlin's transport next to plain sockets, as a table: a plain program, not a
# Google Benchmark. The baselines use POSIX sockets directly.
if(NOT WIN32)
    add_executable(bench_transport ${CMAKE_CURRENT_SOURCE_DIR}/transport_bench.cpp)
    target_link_libraries(bench_transport PRIVATE Ravlin::ravlin)
    find_package(Threads REQUIRED)
    target_link_libraries(bench_transport PRIVATE Threads::Threads)
    ravlin_warnings(bench_transport)
endif()
