# The C++ snippets of the README and docs/ are compiled here, and a test checks
# that the documents quote them verbatim.
file(GLOB RAVLIN_DOC_SNIPPETS CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/snippets/*.cpp)
# Each snippet is a program of its own, linked so that a missing export shows.
foreach(snippet ${RAVLIN_DOC_SNIPPETS})
    get_filename_component(name ${snippet} NAME_WE)
    add_executable(doc_snippet_${name} ${snippet})
    target_link_libraries(doc_snippet_${name} PRIVATE Ravlin::ravlin)
    if(WIN32)
        # A host that reads socket addresses calls Winsock itself (ntohs).
        target_link_libraries(doc_snippet_${name} PRIVATE ws2_32)
    endif()
    ravlin_warnings(doc_snippet_${name})
endforeach()

find_package(Python3 COMPONENTS Interpreter)
if(Python3_FOUND)
    add_test(NAME docs_snippets_quoted
             COMMAND Python3::Interpreter ${CMAKE_CURRENT_SOURCE_DIR}/check_snippets.py
                     ${PROJECT_SOURCE_DIR})
    add_test(NAME docs_snippet_check_catches_drift
             COMMAND Python3::Interpreter ${CMAKE_CURRENT_SOURCE_DIR}/check_snippets.py --self-test)
    # The error codes of errors.h, ravlin_c.h and ravlin.py are one table.
    add_test(NAME error_codes_match_in_every_copy
             COMMAND Python3::Interpreter ${CMAKE_CURRENT_SOURCE_DIR}/check_error_codes.py
                     ${PROJECT_SOURCE_DIR})
    add_test(NAME error_code_check_catches_drift
             COMMAND Python3::Interpreter ${CMAKE_CURRENT_SOURCE_DIR}/check_error_codes.py --self-test)
endif()

# The C snippets compile as C99 through the C header only.
file(GLOB RAVLIN_DOC_C_SNIPPETS CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/snippets/*.c)
if(RAVLIN_DOC_C_SNIPPETS)
    enable_language(C)
endif()
foreach(snippet ${RAVLIN_DOC_C_SNIPPETS})
    get_filename_component(name ${snippet} NAME_WE)
    add_executable(doc_snippet_c_${name} ${snippet})
    target_link_libraries(doc_snippet_c_${name} PRIVATE Ravlin::ravlin)
    set_target_properties(doc_snippet_c_${name} PROPERTIES C_STANDARD 99 C_STANDARD_REQUIRED ON
                                                           C_EXTENSIONS OFF)
    if(NOT MSVC)
        target_compile_options(doc_snippet_c_${name} PRIVATE -Wall -Wextra -Wpedantic -Werror)
    endif()
endforeach()

# The Python snippets run against this build's library.
file(GLOB RAVLIN_DOC_PY_SNIPPETS CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/snippets/*.py)
if(Python3_FOUND AND NOT CMAKE_CROSSCOMPILING)
    include(RavlinPython)
    ravlin_python_env(env)
    foreach(snippet ${RAVLIN_DOC_PY_SNIPPETS})
        get_filename_component(name ${snippet} NAME_WE)
        add_test(NAME docs_snippet_python_${name} COMMAND Python3::Interpreter ${snippet})
        set_tests_properties(docs_snippet_python_${name} PROPERTIES TIMEOUT 60 ENVIRONMENT "${env}")
    endforeach()
endif()
