# ravlin_python_env(out): the environment in which this build's Python loads
# this build's library through bindings/python/ravlin.py.
function(ravlin_python_env out)
    set(env RAVLIN_LIBRARY=$<TARGET_FILE:ravlin> PYTHONPATH=${PROJECT_SOURCE_DIR}/bindings/python
            PYTHONDONTWRITEBYTECODE=1)
    # Under the sanitizers the library needs their runtime loaded first, with
    # libstdc++ beside it so that the runtime finds the real __cxa_throw to wrap.
    # The interpreter's own allocations, which it keeps until exit on purpose,
    # are no leaks of ours: the leak check is left to the C test.
    if(CMAKE_CXX_FLAGS MATCHES "-fsanitize=[^ ]*address")
        execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libasan.so
                        OUTPUT_VARIABLE asan OUTPUT_STRIP_TRAILING_WHITESPACE)
        execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libstdc++.so
                        OUTPUT_VARIABLE stdcxx OUTPUT_STRIP_TRAILING_WHITESPACE)
        list(APPEND env "LD_PRELOAD=${asan}:${stdcxx}" ASAN_OPTIONS=detect_leaks=0:abort_on_error=1)
    endif()
    set(${out} "${env}" PARENT_SCOPE)
endfunction()
