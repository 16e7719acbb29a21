# Two consumer projects: one builds against Ravlin installed into a prefix under
# the build folder, one against Ravlin added with add_subdirectory.
foreach(mode package subdirectory)
    if(mode STREQUAL "package" AND NOT RAVLIN_INSTALL)
        continue()
    endif()
    add_test(NAME consumer_${mode}
             COMMAND ${CMAKE_COMMAND} -DMODE=${mode} -DRAVLIN_SOURCE_DIR=${PROJECT_SOURCE_DIR}
                     -DRAVLIN_BINARY_DIR=${PROJECT_BINARY_DIR}
                     -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/consumers/${mode}
                     -DGENERATOR=${CMAKE_GENERATOR} -DCXX=${CMAKE_CXX_COMPILER}
                     "-DCXX_FLAGS=${CMAKE_CXX_FLAGS}" "-DLINKER_FLAGS=${CMAKE_EXE_LINKER_FLAGS}"
                     -DBUILD_TYPE=$<CONFIG> "-DTOOLCHAIN=${CMAKE_TOOLCHAIN_FILE}"
                     "-DEMULATOR=${CMAKE_CROSSCOMPILING_EMULATOR}"
                     -P ${CMAKE_CURRENT_SOURCE_DIR}/consumers/run.cmake)
    set_tests_properties(consumer_${mode} PROPERTIES TIMEOUT 600 LABELS consumer)
endforeach()
