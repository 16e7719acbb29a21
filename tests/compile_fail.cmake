# Descriptions made at compile time that no value fits must not compile: each case of
# compile_fail/marshal_static_refusals.cpp is compiled on its own and must fail, and the
# file without a refusal must compile.
if(NOT CMAKE_CROSSCOMPILING)
    foreach(refusal RANGE 0 11)
        add_test(NAME marshal_static_refusal_${refusal}
                 COMMAND ${CMAKE_CXX_COMPILER} -std=c++17 -fsyntax-only -DREFUSAL=${refusal}
                         -I${PROJECT_SOURCE_DIR}/include -I${PROJECT_BINARY_DIR}/include
                         ${CMAKE_CURRENT_SOURCE_DIR}/compile_fail/marshal_static_refusals.cpp)
        if(NOT refusal EQUAL 0)
            set_tests_properties(marshal_static_refusal_${refusal} PROPERTIES WILL_FAIL TRUE)
        endif()
    endforeach()
endif()
