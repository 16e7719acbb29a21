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

ravlin_compare(compare_marshal_ravlin ${CMAKE_CURRENT_LIST_DIR}/compare_marshal_ravlin.cpp)
target_link_libraries(compare_marshal_ravlin PRIVATE Ravlin::ravlin)

# The .proto is compiled by protoc at build time; the generated code keeps its
# own warnings, so it builds apart from the contender.
find_package(Protobuf QUIET)
if(Protobuf_FOUND AND Protobuf_PROTOC_EXECUTABLE)
    set(gen ${CMAKE_CURRENT_BINARY_DIR}/compare_proto)
    file(MAKE_DIRECTORY ${gen})
    add_custom_command(
        OUTPUT ${gen}/compare_game.pb.cc ${gen}/compare_game.pb.h
        COMMAND ${Protobuf_PROTOC_EXECUTABLE} --cpp_out=${gen} -I ${CMAKE_CURRENT_LIST_DIR}
                ${CMAKE_CURRENT_LIST_DIR}/compare_game.proto
        DEPENDS ${CMAKE_CURRENT_LIST_DIR}/compare_game.proto
        COMMENT "protoc compare_game.proto")
    add_library(compare_game_proto STATIC ${gen}/compare_game.pb.cc)
    target_include_directories(compare_game_proto SYSTEM PUBLIC ${gen} ${Protobuf_INCLUDE_DIRS})
    target_link_libraries(compare_game_proto PUBLIC ${Protobuf_LIBRARIES})
    ravlin_compare(compare_marshal_protobuf ${CMAKE_CURRENT_LIST_DIR}/compare_marshal_protobuf.cpp)
    target_link_libraries(compare_marshal_protobuf PRIVATE compare_game_proto)
endif()

find_package(cereal CONFIG QUIET)
if(cereal_FOUND)
    ravlin_compare(compare_marshal_cereal ${CMAKE_CURRENT_LIST_DIR}/compare_marshal_cereal.cpp)
    target_link_libraries(compare_marshal_cereal PRIVATE cereal::cereal)
endif()

# One target builds every contender that could be configured here.
add_custom_target(compare DEPENDS ${RAVLIN_COMPARE_TARGETS})
