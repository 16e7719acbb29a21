# The C++ snippets of the README and docs/ are compiled here, and a test checks
# that the documents quote them verbatim.
file(GLOB RAVLIN_DOC_SNIPPETS CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/snippets/*.cpp)
if(RAVLIN_DOC_SNIPPETS)
    add_library(ravlin_doc_snippets OBJECT ${RAVLIN_DOC_SNIPPETS})
    target_link_libraries(ravlin_doc_snippets PRIVATE Ravlin::ravlin)
    ravlin_warnings(ravlin_doc_snippets)
endif()

find_package(Python3 COMPONENTS Interpreter)
if(Python3_FOUND)
    add_test(NAME docs_snippets_quoted
             COMMAND Python3::Interpreter ${CMAKE_CURRENT_SOURCE_DIR}/check_snippets.py
                     ${PROJECT_SOURCE_DIR})
endif()
