# Builds and runs one consumer project. Invoked by ctest with:
#   MODE (package or subdirectory), RAVLIN_SOURCE_DIR, RAVLIN_BINARY_DIR, WORK_DIR,
#   GENERATOR, CXX, CXX_FLAGS, LINKER_FLAGS, BUILD_TYPE, and for a cross-build
#   TOOLCHAIN (the toolchain file) and EMULATOR (what runs the programs)
cmake_minimum_required(VERSION 3.25)

function(run)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
        list(JOIN ARGN " " command)
        message(FATAL_ERROR "failed (${rc}): ${command}")
    endif()
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
set(project_args -G ${GENERATOR} -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_BUILD_TYPE=${BUILD_TYPE}
    "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${LINKER_FLAGS}"
    "-DCMAKE_SHARED_LINKER_FLAGS=${LINKER_FLAGS}")
if(TOOLCHAIN)
    list(APPEND project_args -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN})
endif()
set(source ${CMAKE_CURRENT_LIST_DIR}/${MODE})
set(build ${WORK_DIR}/build)

if(MODE STREQUAL "package")
    set(prefix ${WORK_DIR}/prefix)
    run(${CMAKE_COMMAND} --install ${RAVLIN_BINARY_DIR} --prefix ${prefix} --config ${BUILD_TYPE})
    foreach(required include/ravlin/ravlin.h include/ravlin/version.h)
        if(NOT EXISTS ${prefix}/${required})
            message(FATAL_ERROR "the install lacks ${required}")
        endif()
    endforeach()
    set(ENV{PKG_CONFIG_PATH} "")
    file(GLOB_RECURSE pc_files ${prefix}/*/ravlin.pc)
    foreach(pc ${pc_files})
        get_filename_component(pc_dir ${pc} DIRECTORY)
        set(ENV{PKG_CONFIG_PATH} ${pc_dir})
    endforeach()
    # A cross toolchain looks for packages under its root paths only: the prefix becomes one.
    run(${CMAKE_COMMAND} -S ${source} -B ${build} ${project_args} -DCMAKE_PREFIX_PATH=${prefix}
        -DCMAKE_FIND_ROOT_PATH=${prefix})
else()
    run(${CMAKE_COMMAND} -S ${source} -B ${build} ${project_args}
        -DRAVLIN_SOURCE_DIR=${RAVLIN_SOURCE_DIR})
endif()

run(${CMAKE_COMMAND} --build ${build} --parallel 4)
file(GLOB programs ${build}/consumer ${build}/consumer_pc ${build}/consumer.exe
     ${build}/consumer_pc.exe)
if(NOT programs)
    message(FATAL_ERROR "no consumer program was built")
endif()
if(TOOLCHAIN)
    # Windows looks for DLLs beside the program first: put the Ravlin it was built against there.
    if(MODE STREQUAL "package")
        file(GLOB dlls ${prefix}/bin/*.dll)
    else()
        file(GLOB_RECURSE dlls ${build}/ravlin/*.dll)
    endif()
    if(NOT dlls)
        message(FATAL_ERROR "no Ravlin DLL found for the consumer")
    endif()
    file(COPY ${dlls} DESTINATION ${build})
endif()
foreach(program ${programs})
    run(${EMULATOR} ${program})
endforeach()

# The copy of libravlin a program would load, as the dynamic loader resolves it
# (glibc's loader lists its libraries when LD_TRACE_LOADED_OBJECTS is set): a
# machine may have Ravlin installed system-wide as well, and a program that
# starts is not yet one that found the prefix's copy.
function(loaded_ravlin program out)
    set(ENV{LD_TRACE_LOADED_OBJECTS} 1)
    execute_process(COMMAND ${program} OUTPUT_VARIABLE listing ERROR_QUIET RESULT_VARIABLE rc)
    unset(ENV{LD_TRACE_LOADED_OBJECTS})
    string(REGEX MATCH "libravlin[^ \t\n]* => (/[^ \t\n]+)" found "${listing}")
    if(NOT rc EQUAL 0 OR NOT found)
        set(${out} "" PARENT_SCOPE)
    else()
        file(REAL_PATH "${CMAKE_MATCH_1}" path)
        set(${out} "${path}" PARENT_SCOPE)
    endif()
endfunction()
if(MODE STREQUAL "package" AND NOT TOOLCHAIN AND CMAKE_HOST_SYSTEM_NAME STREQUAL "Linux")
    file(REAL_PATH ${prefix} real_prefix)
    foreach(program ${programs})
        loaded_ravlin(${program} path)
        if(NOT path MATCHES "^${real_prefix}/")
            message(FATAL_ERROR "${program} loads ${path}, not the prefix's library")
        endif()
    endforeach()
endif()

# A program built from a plain pkg-config command line against a prefix outside the
# loader's search path has no run path: it fails to start until it is linked with
# -Wl,-rpath (or the prefix is known to ldconfig, or LD_LIBRARY_PATH names it).
find_program(PKG_CONFIG_COMMAND pkg-config)
if(MODE STREQUAL "package" AND NOT TOOLCHAIN AND PKG_CONFIG_COMMAND)
    execute_process(COMMAND ${PKG_CONFIG_COMMAND} --cflags --libs ravlin
                    OUTPUT_VARIABLE pc_flags OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
    execute_process(COMMAND ${PKG_CONFIG_COMMAND} --variable=libdir ravlin
                    OUTPUT_VARIABLE pc_libdir OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
    separate_arguments(pc_flags UNIX_COMMAND "${pc_flags}")
    separate_arguments(cxx_flags UNIX_COMMAND "${CXX_FLAGS} ${LINKER_FLAGS}")
    set(plain ${build}/consumer_plain)
    run(${CXX} ${cxx_flags} -std=c++17 -o ${plain} ${source}/../main.cpp ${pc_flags})
    set(ENV{LD_LIBRARY_PATH} "")
    file(REAL_PATH ${pc_libdir} real_libdir)
    loaded_ravlin(${plain} path)
    if(path MATCHES "^${real_libdir}/")
        message(FATAL_ERROR "a program without a run path found the prefix's library")
    elseif(path)
        # Ravlin is installed system-wide too: that copy is found, not the prefix's.
        message(STATUS "without a run path, the system's copy: ${path}")
    else()
        execute_process(COMMAND ${plain} RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
        if(rc EQUAL 0)
            message(FATAL_ERROR "a program without a run path found a Ravlin library")
        endif()
        message(STATUS "without a run path, as expected: ${err}")
    endif()
    run(${CXX} ${cxx_flags} -std=c++17 -o ${plain} ${source}/../main.cpp ${pc_flags}
        -Wl,-rpath,${pc_libdir})
    loaded_ravlin(${plain} path)
    if(NOT path MATCHES "^${real_libdir}/")
        message(FATAL_ERROR "with a run path, ${plain} loads ${path}, not the prefix's library")
    endif()
    run(${plain})
endif()
