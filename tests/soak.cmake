# The soak program: 1,000 TCP and 1,000 UDP peers that come and go against one
# accepting manager of each kind. POSIX only (plain peer sockets, /proc figures).
# "soak" runs for RAVLIN_SOAK_SECONDS under its own label, which the test presets
# leave out (CI runs it on its own); "soak_brief" is a short run among the others.
set(RAVLIN_SOAK_SECONDS 60 CACHE STRING "How long the soak test runs, in seconds")
if(NOT WIN32)
    add_executable(ravlin_soak ${CMAKE_CURRENT_SOURCE_DIR}/soak/soak.cpp)
    target_link_libraries(ravlin_soak PRIVATE Ravlin::ravlin)
    target_include_directories(ravlin_soak PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
    ravlin_warnings(ravlin_soak)
    add_test(NAME soak COMMAND ravlin_soak --seconds ${RAVLIN_SOAK_SECONDS})
    set_tests_properties(soak PROPERTIES TIMEOUT 600 LABELS soak)
    add_test(NAME soak_brief COMMAND ravlin_soak --seconds 4)
    set_tests_properties(soak_brief PROPERTIES TIMEOUT 120 LABELS scale)
endif()
