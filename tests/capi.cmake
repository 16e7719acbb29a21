# The C interface from a program compiled as C99, through the C header only.
enable_language(C)
add_executable(ravlin_c_test c/capi_test.c)
target_link_libraries(ravlin_c_test PRIVATE Ravlin::ravlin)
set_target_properties(ravlin_c_test PROPERTIES C_STANDARD 99 C_STANDARD_REQUIRED ON
                                               C_EXTENSIONS OFF)
if(NOT MSVC)
    target_compile_options(ravlin_c_test PRIVATE -Wall -Wextra -Wpedantic -Werror)
endif()
add_test(NAME c_api COMMAND ravlin_c_test)
set_tests_properties(c_api PROPERTIES TIMEOUT 120)
