# An independent peer, in Python with the standard library only, checks the TCP
# framing and the UDP exchange byte for byte against the echo host.
find_package(Python3 COMPONENTS Interpreter)
if(CMAKE_CROSSCOMPILING AND NOT CMAKE_CROSSCOMPILING_EMULATOR)
    message(STATUS "wire_peer: a cross-built echo host needs an emulator; left out")
elseif(NOT RAVLIN_BUILD_EXAMPLES)
    message(STATUS "wire_peer: the echo host is an example and examples are off; left out")
elseif(NOT Python3_Interpreter_FOUND)
    message(STATUS "wire_peer: no Python 3 interpreter found; left out")
else()
    # tcp6 and udp6 speak to the host over ::1; skipped (exit 77) without it.
    foreach(mode tcp udp tcp6 udp6)
        add_test(NAME wire_peer_${mode}
                 COMMAND Python3::Interpreter ${CMAKE_CURRENT_SOURCE_DIR}/peer/wire_peer.py
                         ${mode} ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:ravlin-echo-host>)
        set_tests_properties(wire_peer_${mode} PROPERTIES TIMEOUT 120 LABELS wire
                                                          SKIP_RETURN_CODE 77)
    endforeach()
endif()
