if(RAVLIN_HAVE_SODIUM)
    ravlin_fuzzer(fuzz_crypto ${CMAKE_CURRENT_SOURCE_DIR}/crypto_fuzz.cpp)
    ravlin_warnings(fuzz_crypto)
endif()
