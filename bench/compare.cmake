# Side-by-side comparison with the libraries a host would pick instead. Each peer
# contender is built only when its library is installed; none of them is a
# dependency of Ravlin or of its tests. bench/compare.sh installs the peers,
# builds these targets in a release build and runs them.
if(NOT UNIX)
    return()
endif()
find_package(Threads REQUIRED)
find_package(PkgConfig QUIET)

function(ravlin_compare target)
    add_executable(${target} ${ARGN})
    target_link_libraries(${target} PRIVATE Threads::Threads)
    ravlin_warnings(${target})
    list(APPEND RAVLIN_COMPARE_TARGETS ${target})
    set(RAVLIN_COMPARE_TARGETS ${RAVLIN_COMPARE_TARGETS} PARENT_SCOPE)
endfunction()

set(RAVLIN_COMPARE_TARGETS "")
ravlin_compare(compare_transport_plain ${CMAKE_CURRENT_LIST_DIR}/compare_transport_plain.cpp)
ravlin_compare(compare_transport_ravlin ${CMAKE_CURRENT_LIST_DIR}/compare_transport_ravlin.cpp)
target_link_libraries(compare_transport_ravlin PRIVATE Ravlin::ravlin)
ravlin_compare(compare_scale ${CMAKE_CURRENT_LIST_DIR}/compare_scale.cpp)
target_link_libraries(compare_scale PRIVATE Ravlin::ravlin)

if(PkgConfig_FOUND)
    pkg_check_modules(RAVLIN_ZMQ QUIET IMPORTED_TARGET libzmq)
    pkg_check_modules(RAVLIN_ENET QUIET IMPORTED_TARGET libenet)
endif()
if(RAVLIN_ZMQ_FOUND)
    ravlin_compare(compare_transport_zmq ${CMAKE_CURRENT_LIST_DIR}/compare_transport_zmq.cpp)
    target_link_libraries(compare_transport_zmq PRIVATE PkgConfig::RAVLIN_ZMQ)
endif()
if(RAVLIN_ENET_FOUND)
    ravlin_compare(compare_transport_enet ${CMAKE_CURRENT_LIST_DIR}/compare_transport_enet.cpp)
    target_link_libraries(compare_transport_enet PRIVATE PkgConfig::RAVLIN_ENET)
endif()

# One target builds every contender that could be configured here.
add_custom_target(compare DEPENDS ${RAVLIN_COMPARE_TARGETS})
