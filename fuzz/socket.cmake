ravlin_fuzzer(fuzz_socket ${CMAKE_CURRENT_LIST_DIR}/socket_fuzz.cpp)
ravlin_warnings(fuzz_socket)
