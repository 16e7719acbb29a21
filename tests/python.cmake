# The Python module over the C interface, run by this build's Python against
# this build's library. A cross-built library cannot load into it.
find_package(Python3 COMPONENTS Interpreter)
if(CMAKE_CROSSCOMPILING)
    message(STATUS "python_module: a cross-built library does not load into the build's Python; left out")
elseif(NOT Python3_Interpreter_FOUND)
    message(STATUS "python_module: no Python 3 interpreter found; left out")
else()
    include(RavlinPython)
    ravlin_python_env(env)
    add_test(NAME python_module
             COMMAND Python3::Interpreter -m unittest -v test_ravlin
             WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/python)
    set_tests_properties(python_module PROPERTIES TIMEOUT 120 ENVIRONMENT "${env}")
endif()
