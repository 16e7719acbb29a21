# The asyncio example: an echo server and client in one asyncio loop, each manager's wait
# handle watched with loop.add_reader, over TCP and over UDP.
find_package(Python3 COMPONENTS Interpreter)
if(RAVLIN_BUILD_TESTS AND Python3_FOUND AND NOT CMAKE_CROSSCOMPILING AND NOT WIN32)
    include(RavlinPython)
    ravlin_python_env(env)
    foreach(transport tcp udp)
        set(flag "")
        if(transport STREQUAL "udp")
            set(flag --udp)
        endif()
        add_test(NAME example_python_asyncio_${transport}
                 COMMAND Python3::Interpreter ${CMAKE_CURRENT_SOURCE_DIR}/python/asyncio_echo.py
                         ${flag} --count 200)
        set_tests_properties(example_python_asyncio_${transport} PROPERTIES TIMEOUT 60
                             ENVIRONMENT "${env}")
    endforeach()
endif()
