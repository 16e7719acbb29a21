# Hello floods against a UDP host and how long a good client waits to be
# accepted, as a table. A plain program.
if(NOT WIN32)
    add_executable(bench_admission_lockout ${CMAKE_CURRENT_SOURCE_DIR}/admission_lockout.cpp)
    target_link_libraries(bench_admission_lockout PRIVATE Ravlin::ravlin)
    find_package(Threads REQUIRED)
    target_link_libraries(bench_admission_lockout PRIVATE Threads::Threads)
    ravlin_warnings(bench_admission_lockout)
endif()
