# The marshalling example: two described structures, one nested, sent through a Block;
# with --schema, the schema text and fingerprint of each.
add_executable(ravlin-marshal-example marshal/marshal_roundtrip.cpp)
target_link_libraries(ravlin-marshal-example PRIVATE Ravlin::ravlin)
ravlin_warnings(ravlin-marshal-example)
if(RAVLIN_BUILD_TESTS)
    add_test(NAME example_marshal_roundtrip COMMAND ravlin-marshal-example)
    add_test(NAME example_marshal_schema COMMAND ravlin-marshal-example --schema)
    set_tests_properties(example_marshal_schema PROPERTIES PASS_REGULAR_EXPRESSION
        "[0-9a-f]+  Particle\\{int 0\\.\\.1000; Vec3\\{float -100\\.\\.100 step 0\\.01; ")
endif()
