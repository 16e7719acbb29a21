# The Python echo example, its server and client run against each other.
find_package(Python3 COMPONENTS Interpreter)
if(RAVLIN_BUILD_TESTS AND Python3_FOUND AND NOT CMAKE_CROSSCOMPILING)
    include(RavlinPython)
    ravlin_python_env(env)
    foreach(transport tcp udp)
        set(flag "")
        if(transport STREQUAL "udp")
            set(flag --udp)
        endif()
        add_test(NAME example_python_echo_${transport}
                 COMMAND Python3::Interpreter ${CMAKE_CURRENT_SOURCE_DIR}/run_pair.py --timeout 30
                         --run-server ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/python/echo_server.py ${flag} --once 0
                         --run-client ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/python/echo_client.py ${flag} 127.0.0.1 {port}
                                  one two three)
        set_tests_properties(example_python_echo_${transport} PROPERTIES TIMEOUT 60
                             ENVIRONMENT "${env}")
    endforeach()
endif()
