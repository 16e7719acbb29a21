# The crypto layer's own tests (the Noise handshake against the published test
# vectors, sealed packets): built where libsodium was found.
if(RAVLIN_HAVE_SODIUM)
    file(GLOB RAVLIN_CRYPTO_TESTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/crypto/*_test.cpp)
    add_executable(ravlin_crypto_tests ${RAVLIN_CRYPTO_TESTS})
    target_link_libraries(ravlin_crypto_tests PRIVATE ravlin_internal GTest::gtest
                          GTest::gtest_main)
    target_include_directories(ravlin_crypto_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
    target_compile_definitions(ravlin_crypto_tests PRIVATE
        RAVLIN_NOISE_VECTORS="${CMAKE_CURRENT_SOURCE_DIR}/data/noise-25519-chachapoly-blake2b.json")
    ravlin_warnings(ravlin_crypto_tests)
    gtest_discover_tests(ravlin_crypto_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endif()
