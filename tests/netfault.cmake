# The network-fault bed: hosts in network namespaces of their own, joined by a
# link that delays, drops and cuts packets. Linux only and run as root, so it
# has its own label, left out of the plain test run and run by its own CI step.
find_package(Python3 COMPONENTS Interpreter)
if(CMAKE_SYSTEM_NAME STREQUAL "Linux" AND NOT CMAKE_CROSSCOMPILING AND Python3_Interpreter_FOUND)
    add_executable(netfault_host ${CMAKE_CURRENT_SOURCE_DIR}/netfault/netfault_host.cpp)
    target_link_libraries(netfault_host PRIVATE Ravlin::ravlin)
    ravlin_warnings(netfault_host)
    add_test(NAME netfault
             COMMAND Python3::Interpreter ${CMAKE_CURRENT_SOURCE_DIR}/netfault/netfault.py
                     --host $<TARGET_FILE:netfault_host>)
    # 77: not root, or the tools are missing; the reason is printed.
    set_tests_properties(netfault PROPERTIES TIMEOUT 480 LABELS netfault SKIP_RETURN_CODE 77)
endif()
