# The marshalling example: two described structures, one nested, sent through a Block.
add_executable(ravlin-marshal-example marshal/marshal_roundtrip.cpp)
target_link_libraries(ravlin-marshal-example PRIVATE Ravlin::ravlin)
ravlin_warnings(ravlin-marshal-example)
if(RAVLIN_BUILD_TESTS)
    add_test(NAME example_marshal_roundtrip COMMAND ravlin-marshal-example)
endif()
