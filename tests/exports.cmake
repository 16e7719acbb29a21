# The Windows DLL must export the same API as the Linux shared library: this
# case compares the DLL's export table with the dynamic symbols of a Linux
# build's libravlin.so (RAVLIN_COMPARE_SHARED_LIBRARY, the ci preset's by default).
if(WIN32 AND CMAKE_CROSSCOMPILING AND RAVLIN_COMPARE_SHARED_LIBRARY)
    find_package(Python3 REQUIRED COMPONENTS Interpreter)
    find_program(RAVLIN_MINGW_OBJDUMP NAMES ${RAVLIN_MINGW_TRIPLE}-objdump objdump REQUIRED)
    find_program(RAVLIN_NM nm REQUIRED)
    find_program(RAVLIN_MINGW_NM NAMES ${RAVLIN_MINGW_TRIPLE}-nm REQUIRED)
    find_program(RAVLIN_CXXFILT c++filt REQUIRED)
    add_test(NAME exports_match_shared_library
             COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/exports/compare_exports.py
                     --dll $<TARGET_FILE:ravlin> --objdump ${RAVLIN_MINGW_OBJDUMP}
                     --shared ${RAVLIN_COMPARE_SHARED_LIBRARY} --nm ${RAVLIN_NM}
                     --cxxfilt ${RAVLIN_CXXFILT} --cxx ${CMAKE_CXX_COMPILER} --cxx-nm ${RAVLIN_MINGW_NM}
                     --include ${PROJECT_SOURCE_DIR}/include --include ${PROJECT_BINARY_DIR}/include)
    set_tests_properties(exports_match_shared_library PROPERTIES TIMEOUT 60)
endif()
