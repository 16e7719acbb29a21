# The echo example: a server and a client, over TCP or, with --udp, over UDP.
add_executable(ravlin-echo-server echo/echo_server.cpp)
add_executable(ravlin-echo-client echo/echo_client.cpp)
foreach(target ravlin-echo-server ravlin-echo-client)
    target_link_libraries(${target} PRIVATE Ravlin::ravlin)
    ravlin_warnings(${target})
endforeach()

find_package(Python3 COMPONENTS Interpreter)
if(RAVLIN_BUILD_TESTS AND Python3_FOUND)
    foreach(transport tcp udp)
        set(flag "")
        if(transport STREQUAL "udp")
            set(flag --udp)
        endif()
        add_test(NAME example_echo_${transport}
                 COMMAND Python3::Interpreter ${CMAKE_CURRENT_SOURCE_DIR}/run_pair.py --timeout 30
                         --run-server ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:ravlin-echo-server> ${flag} --once 0
                         --run-client ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:ravlin-echo-client> ${flag} 127.0.0.1 {port}
                                  one two three)
        set_tests_properties(example_echo_${transport} PROPERTIES TIMEOUT 60)
    endforeach()
endif()
