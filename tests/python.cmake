# The Python module over the C interface, run by this build's Python against
# this build's library. A cross-built library cannot load into it.
find_package(Python3 COMPONENTS Interpreter)
if(CMAKE_CROSSCOMPILING)
    message(STATUS "python_module: a cross-built library does not load into the build's Python; left out")
elseif(NOT Python3_Interpreter_FOUND)
    message(STATUS "python_module: no Python 3 interpreter found; left out")
else()
    set(RAVLIN_PYTHON_ENV
        RAVLIN_LIBRARY=$<TARGET_FILE:ravlin>
        PYTHONPATH=${PROJECT_SOURCE_DIR}/bindings/python
        PYTHONDONTWRITEBYTECODE=1)
    # Under the sanitizers the library needs their runtime loaded first, and the
    # interpreter's own allocations, which it keeps until exit on purpose, are no leaks of ours.
    if(CMAKE_CXX_FLAGS MATCHES "-fsanitize=[^ ]*address")
        execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libasan.so
                        OUTPUT_VARIABLE RAVLIN_ASAN_RUNTIME OUTPUT_STRIP_TRAILING_WHITESPACE)
        list(APPEND RAVLIN_PYTHON_ENV LD_PRELOAD=${RAVLIN_ASAN_RUNTIME}
             ASAN_OPTIONS=detect_leaks=0:abort_on_error=1)
    endif()
    set(RAVLIN_PYTHON_ENV ${RAVLIN_PYTHON_ENV} PARENT_SCOPE)
    add_test(NAME python_module
             COMMAND Python3::Interpreter -m unittest -v test_ravlin
             WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/python)
    set_tests_properties(python_module PROPERTIES TIMEOUT 120 ENVIRONMENT "${RAVLIN_PYTHON_ENV}")
endif()
