# Many quiet peers with keep-alives and time-outs on: the host's CPU share, a busy
# peer's round trip and the cost of one poll, as a table. A plain program.
if(NOT WIN32)
    add_executable(bench_scale_timers ${CMAKE_CURRENT_SOURCE_DIR}/scale_timers.cpp)
    target_link_libraries(bench_scale_timers PRIVATE Ravlin::ravlin)
    find_package(Threads REQUIRED)
    target_link_libraries(bench_scale_timers PRIVATE Threads::Threads)
    ravlin_warnings(bench_scale_timers)
endif()
