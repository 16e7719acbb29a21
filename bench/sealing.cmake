# The cost of sealed sessions per packet and per handshake, beside plain ones:
# a program printing a table. It reaches the crypto layer, so it links the
# internal library.
if(RAVLIN_HAVE_SODIUM)
    add_executable(bench_sealing ${CMAKE_CURRENT_SOURCE_DIR}/sealing_bench.cpp)
    target_link_libraries(bench_sealing PRIVATE ravlin_internal)
    ravlin_warnings(bench_sealing)
endif()
