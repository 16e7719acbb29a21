# Smoke tests of the demo: the one-process form, the two-process form (server and
# clients as separate programs) and its refusal of bad command lines.
find_package(Python3 COMPONENTS Interpreter)
if(RAVLIN_BUILD_TESTS AND Python3_FOUND)
    add_test(NAME demo_one_process COMMAND ravlin-demo)
    add_test(NAME demo_two_processes
             COMMAND Python3::Interpreter ${CMAKE_CURRENT_SOURCE_DIR}/run_pair.py --timeout 90
                     --ready "serving on port"
                     --run-server ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:ravlin-demo> --server {port}
                     --run-client ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:ravlin-demo> --client 127.0.0.1 {port})
    add_test(NAME demo_sessions COMMAND ravlin-demo --sessions)
    add_test(NAME demo_sessions_two_processes
             COMMAND Python3::Interpreter ${CMAKE_CURRENT_SOURCE_DIR}/run_pair.py --timeout 90
                     --ready "serving on port"
                     --run-server ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:ravlin-demo> --sessions --server {port}
                     --run-client ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:ravlin-demo> --sessions --client 127.0.0.1 {port})
    add_test(NAME demo_command_line
             COMMAND Python3::Interpreter ${CMAKE_CURRENT_SOURCE_DIR}/demo/check_command_line.py
                     ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:ravlin-demo>)
    set_tests_properties(demo_one_process demo_two_processes demo_sessions
                         demo_sessions_two_processes demo_command_line
                         PROPERTIES TIMEOUT 120)
endif()
