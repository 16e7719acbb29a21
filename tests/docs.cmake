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
endif()
