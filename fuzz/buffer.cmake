ravlin_fuzzer(fuzz_buffer ${CMAKE_CURRENT_SOURCE_DIR}/buffer_fuzz.cpp)
ravlin_warnings(fuzz_buffer)
