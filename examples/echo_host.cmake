# The echo host: the Ravlin side of the independent wire peer's test.
add_executable(ravlin-echo-host ${CMAKE_CURRENT_SOURCE_DIR}/echo_host/main.cpp)
target_link_libraries(ravlin-echo-host PRIVATE Ravlin::ravlin)
ravlin_warnings(ravlin-echo-host)
