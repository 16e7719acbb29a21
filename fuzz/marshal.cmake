ravlin_fuzzer(fuzz_marshal ${CMAKE_CURRENT_LIST_DIR}/marshal_fuzz.cpp)
ravlin_warnings(fuzz_marshal)
