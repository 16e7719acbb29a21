# Many UDP peers sending keep-alives to a host with a small array: its CPU share
# and the live peers it times out, as a table. A plain program.
if(NOT WIN32)
    add_executable(bench_due_timeouts ${CMAKE_CURRENT_SOURCE_DIR}/due_timeouts.cpp)
    target_link_libraries(bench_due_timeouts PRIVATE Ravlin::ravlin)
    ravlin_warnings(bench_due_timeouts)
endif()
