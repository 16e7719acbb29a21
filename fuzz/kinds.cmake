ravlin_fuzzer(fuzz_kinds ${CMAKE_CURRENT_LIST_DIR}/kinds_fuzz.cpp)
ravlin_warnings(fuzz_kinds)
