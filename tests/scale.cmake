# The scale test: 2,000 TCP peers in one process. POSIX only, since it raises its
# own descriptor limit; labelled so that a quick run can leave it out.
if(NOT WIN32)
    add_executable(ravlin_scale_tests ${CMAKE_CURRENT_SOURCE_DIR}/scale/scale_test.cpp)
    target_link_libraries(ravlin_scale_tests PRIVATE Ravlin::ravlin GTest::gtest GTest::gtest_main)
    target_include_directories(ravlin_scale_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
    ravlin_warnings(ravlin_scale_tests)
    gtest_discover_tests(ravlin_scale_tests DISCOVERY_TIMEOUT 60
                         PROPERTIES TIMEOUT 300 LABELS scale)
endif()
