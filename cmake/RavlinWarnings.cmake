# ravlin_warnings(target): the project's warning set, as errors with RAVLIN_WERROR.
function(ravlin_warnings target)
    if(MSVC)
        target_compile_options(${target} PRIVATE /W4 $<$<BOOL:${RAVLIN_WERROR}>:/WX>)
    else()
        target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic
                               $<$<BOOL:${RAVLIN_WERROR}>:-Werror>)
    endif()
endfunction()
