#!/usr/bin/env python3
"""Checks that every C++, C and Python block in the user documentation is a
verbatim quote of a file under docs/snippets/, which the build compiles (C++
and C) or runs (Python).

A quoted block is announced by a marker line just before its opening fence:

    <!-- snippet: host_loop.cpp -->          the whole file
    <!-- snippet: marshal.cpp#describe -->   the lines between "// [describe]"
                                             and "// [/describe]" in the file
                                             ("# [describe]" in Python), without
                                             their common indentation

With --fix, the blocks are rewritten from the files instead of checked;
--self-test checks the checker on small made-up documents.
"""
import pathlib
import re
import sys

MARKER = re.compile(r"^<!-- snippet: ([\w.-]+)(?:#([\w-]+))? -->$")
FENCE = re.compile(r"^```(\w*)\s*$")
# The languages whose blocks must be quotes, and each one's comment opener.
QUOTED = {"cpp": "//", "c++": "//", "cxx": "//", "c": "//", "python": "#"}


def comment_opener(name):
    return "#" if name.endswith(".py") else "//"


def snippet_text(snippets, name, region):
    path = snippets / name
    if not path.is_file():
        raise ValueError(f"no snippet file {name}")
    lines = path.read_text().splitlines()
    if region is None:
        return lines
    stripped = [line.strip() for line in lines]
    opener = comment_opener(name)
    try:
        start = stripped.index(f"{opener} [{region}]")
        end = stripped.index(f"{opener} [/{region}]", start)
    except ValueError:
        raise ValueError(f"{name} has no region {region}") from None
    body = lines[start + 1:end]
    # A region inside a function is quoted without the function's indentation.
    indent = min((len(l) - len(l.lstrip()) for l in body if l.strip()), default=0)
    return [l[indent:] for l in body]


def process(doc, snippets, fix):
    """Returns (problems, new_lines) for one Markdown file."""
    lines = doc.read_text().splitlines()
    out, problems, i = [], [], 0
    while i < len(lines):
        fence = FENCE.match(lines[i])
        if not fence:
            out.append(lines[i])
            i += 1
            continue
        close = next((j for j in range(i + 1, len(lines)) if lines[j].startswith("```")), None)
        if close is None:
            problems.append(f"{doc.name}:{i + 1}: unclosed code block")
            out.extend(lines[i:])
            break
        body = lines[i + 1:close]
        marker = MARKER.match(out[-1]) if out else None
        where = f"{doc.name}:{i + 1}"
        if fence.group(1) in QUOTED:
            if not marker:
                problems.append(f"{where}: {fence.group(1)} block without a snippet marker")
            else:
                try:
                    quoted = snippet_text(snippets, marker.group(1), marker.group(2))
                except ValueError as e:
                    problems.append(f"{where}: {e}")
                    quoted = body
                if quoted != body and fix:
                    body = quoted
                elif quoted != body:
                    problems.append(f"{where}: block differs from {marker.group(0)[14:-4]}")
        elif marker:
            problems.append(f"{where}: snippet marker before a block that is not quoted code")
        elif not fence.group(1):
            problems.append(f"{where}: code block without a language (C++ must be quoted)")
        out.extend([lines[i], *body, lines[close]])
        i = close + 1
    return problems, out


SELF_TEST = [
    # (document, snippet file, problems expected)
    ("<!-- snippet: a.cpp -->\n```cpp\nint a;\n```\n", "int a;\n", 0),
    ("<!-- snippet: a.cpp -->\n```cpp\nint b;\n```\n", "int a;\n", 1),
    ("```cpp\nint a;\n```\n", "int a;\n", 1),
    ("```\nint a;\n```\n", "int a;\n", 1),
    ("<!-- snippet: b.cpp -->\n```cpp\nint a;\n```\n", "int a;\n", 1),
    ("<!-- snippet: a.cpp#r -->\n```cpp\nint a;\n```\n", "f() {\n    // [r]\n    int a;\n    // [/r]\n}\n", 0),
    ("<!-- snippet: a.cpp#s -->\n```cpp\nint a;\n```\n", "// [r]\nint a;\n// [/r]\n", 1),
    ("<!-- snippet: a.cpp -->\n```sh\nls\n```\n", "int a;\n", 1),
    ("```c\nint a;\n```\n", "int a;\n", 1),
    ("<!-- snippet: a.cpp -->\n```c\nint a;\n```\n", "int a;\n", 0),
    ("```python\na = 1\n```\n", "a = 1\n", 1),
    ("<!-- snippet: a.py#r -->\n```python\na = 1\n```\n", "def f():\n    # [r]\n    a = 1\n    # [/r]\n", 0),
    ("<!-- snippet: a.py#r -->\n```python\na = 2\n```\n", "# [r]\na = 1\n# [/r]\n", 1),
]


def self_test():
    """The checker itself: it must accept exact quotes and catch each kind of drift."""
    import tempfile
    failures = 0
    for doc, snippet, expected in SELF_TEST:
        with tempfile.TemporaryDirectory() as tmp:
            root = pathlib.Path(tmp)
            (root / "docs" / "snippets").mkdir(parents=True)
            (root / "docs" / "snippets" / "a.cpp").write_text(snippet)
            (root / "docs" / "snippets" / "a.py").write_text(snippet)
            (root / "README.md").write_text(doc)
            problems, _ = process(root / "README.md", root / "docs" / "snippets", False)
            if len(problems) != expected:
                print(f"self-test: {doc!r} gave {problems}, expected {expected} problem(s)")
                failures += 1
    print(f"self-test: {len(SELF_TEST)} cases, {failures} failed")
    return 1 if failures else 0


def main():
    if "--self-test" in sys.argv:
        return self_test()
    root = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 and sys.argv[1] != "--fix" else None
    root = root or pathlib.Path(__file__).resolve().parent.parent
    fix = "--fix" in sys.argv
    snippets = root / "docs" / "snippets"
    docs = [root / "README.md", *sorted((root / "docs").glob("*.md"))]
    problems = []
    for doc in docs:
        found, new_lines = process(doc, snippets, fix)
        problems += found
        if fix:
            doc.write_text("\n".join(new_lines) + "\n")
    for p in problems:
        print(p)
    if not problems:
        print(f"{len(docs)} documents checked: every code block quotes a compiled or run snippet")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
