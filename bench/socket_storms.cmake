# A reset storm and many connects under way: what the socket layer's
# bookkeeping costs the host, as a table. A plain program.
if(NOT WIN32)
    add_executable(bench_socket_storms ${CMAKE_CURRENT_SOURCE_DIR}/socket_storms.cpp)
    target_link_libraries(bench_socket_storms PRIVATE Ravlin::ravlin)
    find_package(Threads REQUIRED)
    target_link_libraries(bench_socket_storms PRIVATE Threads::Threads)
    ravlin_warnings(bench_socket_storms)
endif()
