#!/usr/bin/env python3
"""The error codes exist in three copies: include/ravlin/errors.h (the C++
constants, the table the others follow), include/ravlin/ravlin_c.h (RAVLIN_*
macros) and bindings/python/ravlin.py. Checks that every code of errors.h is
in both other copies under its name there, with the same value, and that they
have no code errors.h lacks. Socket states, close reasons and options
(host.h) are checked where a copy names them.

    check_error_codes.py ROOT        (exit 1 and a list of differences)
    check_error_codes.py --self-test (a drifted copy is caught)
"""
import ast
import re
import sys
from pathlib import Path

GROUPS = ("ES", "EA", "EO")  # every copy has all of these
NAMED = ("RS", "RC", "RO")   # each copy has what it has, with the same values


def c_name(name):
    """EO_peerTimedOut -> EO_PEER_TIMED_OUT, ES_mask -> ES_MASK."""
    group, rest = name.split("_", 1)
    return group + "_" + re.sub(r"(?<=[a-z0-9])(?=[A-Z])", "_", rest).upper()


def cpp_constants(text):
    found = {}
    for name, value in re.findall(r"\b((?:ES|EA|EO)_\w+)\s*=\s*(0x[0-9A-Fa-f]+|\d+)", text):
        found[c_name(name)] = int(value, 0)
    return found


def host_constants(text):
    return {c_name(n): int(v, 0)
            for n, v in re.findall(r"\b((?:RS|RC|RO)_\w+)\s*=\s*(0x[0-9A-Fa-f]+|\d+)", text)}


def c_header_constants(text):
    return {name: int(value, 0) for name, value in
            re.findall(r"#define RAVLIN_((?:ES|EA|EO|RS|RC|RO)_\w+)\s+\(?(0x[0-9A-Fa-f]+|-?\d+)\)?",
                       text)}


def python_constants(text):
    """Runs the module's top-level assignments of upper-case names alone, so the
    module's library need not load."""
    tree = ast.parse(text)
    found = {}
    for node in tree.body:
        if not isinstance(node, ast.Assign):
            continue
        names = []
        for target in node.targets:
            for t in (target.elts if isinstance(target, ast.Tuple) else [target]):
                if isinstance(t, ast.Name):
                    names.append(t.id)
        if not names or not all(re.match(r"(ES|EA|EO|RS|RC|RO)_[A-Z_]+$", n) for n in names):
            continue
        scope = {}
        exec(compile(ast.Module(body=[node], type_ignores=[]), "ravlin.py", "exec"),
             {"range": range}, scope)
        found.update({n: scope[n] for n in names})
    return found


def differences(cpp, c, py):
    out = []
    for copy_name, copy in (("ravlin_c.h", c), ("ravlin.py", py)):
        for name, value in sorted(cpp.items()):
            group = name.split("_")[0]
            if name not in copy:
                if group in GROUPS:
                    out.append(f"{copy_name}: {name} missing (errors.h/host.h: {value:#x})")
            elif copy[name] != value:
                out.append(f"{copy_name}: {name} is {copy[name]:#x}, errors.h/host.h says {value:#x}")
        for name in sorted(set(copy) - set(cpp)):
            if name.split("_")[0] in GROUPS:
                out.append(f"{copy_name}: {name} is not in errors.h")
    return out


def check(root):
    root = Path(root)
    cpp = cpp_constants((root / "include/ravlin/errors.h").read_text())
    cpp.update(host_constants((root / "include/ravlin/host.h").read_text()))
    c = c_header_constants((root / "include/ravlin/ravlin_c.h").read_text())
    py = python_constants((root / "bindings/python/ravlin.py").read_text())
    if len([n for n in cpp if n.startswith("EO_")]) < 10:
        return ["errors.h: too few codes found; the parser no longer reads it"]
    return differences(cpp, c, py)


def self_test():
    cpp = {"EO_PEER_TIMED_OUT": 11, "ES_WARNING": 0x04000000, "RC_RESET": 2}
    cases = [
        ({"EO_PEER_TIMED_OUT": 11, "ES_WARNING": 0x04000000}, 0),  # RC_ may be absent
        ({"EO_PEER_TIMED_OUT": 12, "ES_WARNING": 0x04000000}, 1),  # drifted value
        ({"ES_WARNING": 0x04000000}, 1),                           # missing code
        ({"EO_PEER_TIMED_OUT": 11, "ES_WARNING": 0x04000000, "EO_EXTRA": 13}, 1),
        ({"EO_PEER_TIMED_OUT": 11, "ES_WARNING": 0x04000000, "RC_RESET": 3}, 1),
    ]
    for copy, expected in cases:
        got = len(differences(cpp, copy, dict(cpp)))
        if got != expected:
            print(f"self-test: {copy} gave {got} differences, expected {expected}")
            return 1
    if c_name("EO_peerViolatedProtocol") != "EO_PEER_VIOLATED_PROTOCOL":
        print("self-test: name conversion")
        return 1
    return 0


if __name__ == "__main__":
    if sys.argv[1:] == ["--self-test"]:
        sys.exit(self_test())
    problems = check(sys.argv[1] if len(sys.argv) > 1 else Path(__file__).resolve().parent.parent)
    for p in problems:
        print(p)
    sys.exit(1 if problems else 0)
