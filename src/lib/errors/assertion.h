// The library's one assertion path: RAVLIN_ASSERT and the handler behind it.
#ifndef RAVLIN_ASSERTION_H
#define RAVLIN_ASSERTION_H

namespace ravlin {

// The assertion handler: reports "Ravlin: <folder>(<line>): Assertion Failed: <expression>",
// maybe alerts, then returns. `file` may be a source path; the text names its subsystem
// folder (src/lib/<subsystem>), the same wherever the library was built.
void assert_failed(const char* expression, const char* file, int line);

// What RAVLIN_ASSERT expands to; `text`, when given, is shown instead of the expression.
inline bool assertion_holds(const char* file, int line, const char* expression, bool holds,
                            const char* text = nullptr) {
    if (!holds) assert_failed(text != nullptr ? text : expression, file, line);
    return holds;
}

}  // namespace ravlin

// RAVLIN_ASSERT(condition) or RAVLIN_ASSERT(condition, "text"): checks a condition the
// library relies on. When it fails, the handler reports it and the code goes on: the library
// never aborts. The macro yields the condition, so a caller can step around the fault.
#define RAVLIN_ASSERT(...) ::ravlin::assertion_holds(__FILE__, __LINE__, #__VA_ARGS__, __VA_ARGS__)

#endif
