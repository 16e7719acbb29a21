# The network-fault bed: hosts in network namespaces of their own, joined by a
# link that delays, drops and cuts packets. Linux only and run as root, so it
# has its own label, left out of the plain test run and run by its own CI step.
find_package(Python3 COMPONENTS Interpreter)
if(CMAKE_SYSTEM_NAME STREQUAL "Linux" AND NOT CMAKE_CROSSCOMPILING AND Python3_Interpreter_FOUND)
    add_executable(netfault_host ${CMAKE_CURRENT_SOURCE_DIR}/netfault/netfault_host.cpp)
    target_link_libraries(netfault_host PRIVATE Ravlin::ravlin)
    ravlin_warnings(netfault_host)
    # ENet's contender host, where ENet is installed: the bed puts its figures
    # beside the sessions'.
    set(netfault_enet_args)
    find_path(ENET_INCLUDE_DIR enet/enet.h)
    find_library(ENET_LIBRARY enet)
    if(ENET_INCLUDE_DIR AND ENET_LIBRARY)
        add_executable(netfault_enet ${CMAKE_CURRENT_SOURCE_DIR}/netfault/netfault_enet.cpp)
        target_include_directories(netfault_enet SYSTEM PRIVATE ${ENET_INCLUDE_DIR})
        target_link_libraries(netfault_enet PRIVATE ${ENET_LIBRARY})
        ravlin_warnings(netfault_enet)
        # The game-shaped host, over sessions or over ENet.
        add_executable(netfault_game ${CMAKE_CURRENT_SOURCE_DIR}/netfault/netfault_game.cpp)
        target_include_directories(netfault_game SYSTEM PRIVATE ${ENET_INCLUDE_DIR})
        target_link_libraries(netfault_game PRIVATE Ravlin::ravlin ${ENET_LIBRARY})
        ravlin_warnings(netfault_game)
        set(netfault_enet_args --enet $<TARGET_FILE:netfault_enet> --game
                               $<TARGET_FILE:netfault_game>)
    endif()
    add_test(NAME netfault
             COMMAND Python3::Interpreter ${CMAKE_CURRENT_SOURCE_DIR}/netfault/netfault.py
                     --host $<TARGET_FILE:netfault_host> ${netfault_enet_args})
    # 77: not root, or the tools are missing; the reason is printed.
    set_tests_properties(netfault PROPERTIES TIMEOUT 480 LABELS netfault SKIP_RETURN_CODE 77)
endif()
