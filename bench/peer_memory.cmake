# Heap bytes per idle UDP and TCP peer of an accepting host, as a table. A plain
# program; glibc's heap figures (Linux only).
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
    add_executable(bench_peer_memory ${CMAKE_CURRENT_SOURCE_DIR}/peer_memory.cpp)
    target_link_libraries(bench_peer_memory PRIVATE Ravlin::ravlin)
    ravlin_warnings(bench_peer_memory)
endif()
