#!/usr/bin/env python3
"""Compares the names a Windows DLL exports with a Linux shared library's.

Both lists are demangled and cleared of names that are no part of Ravlin's API:

- names of the standard library (std::, __gnu_cxx::, mangled _ZSt, _ZNSt, ...):
  libstdc++'s headers give its templates default visibility, so their
  instantiations show in the ELF dynamic table, while the DLL exports only what
  Ravlin marks for export;
- vtables and typeinfo names: a program reaches a class's vtable only through
  the class's constructors and destructors, which are compared as functions,
  and a typeinfo name only through its typeinfo object, which is compared. The
  vtable of a class without a key function (an interface) is emitted wherever
  the optimiser keeps a store to it, so it shows in one list or the other by
  chance;
- inline functions of the public headers: every host compiles its own copy, so
  it never needs them from the library. They are found by compiling the public
  headers with -fkeep-inline-functions;
- names that are not C++ (no _Z prefix) and begin with an underscore: the
  linker's and the C runtime's own symbols (_init, _fini, _end, __bss_start).

Exits 1 and lists the differences when the two lists are not the same.
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile


def run(args):
    return subprocess.run(args, check=True, capture_output=True, text=True).stdout


def demangle(cxxfilt, names):
    if not names:
        return {}
    out = run([cxxfilt] + sorted(names)).splitlines()
    return dict(zip(sorted(names), out))


def dll_exports(objdump, dll):
    # objdump -p lists each export as "[ordinal] name" under the name pointer table.
    text = run([objdump, "-p", dll])
    table = text.split("[Ordinal/Name Pointer] Table", 1)
    if len(table) < 2:
        sys.exit(f"no export table in {dll}")
    names = set()
    for line in table[1].splitlines():
        m = re.match(r"\s*\[\s*\d+\]\s+(\S+)\s*$", line)
        if m:
            names.add(m.group(1))
        elif names and not line.strip():
            break
    return names


def shared_exports(nm, library):
    names = set()
    for line in run([nm, "-D", "--defined-only", library]).splitlines():
        parts = line.split()
        if len(parts) >= 3:
            names.add(parts[2].split("@")[0])
    return names


def header_inlines(cxx, cxx_nm, includes):
    with tempfile.TemporaryDirectory() as tmp:
        source = os.path.join(tmp, "probe.cpp")
        obj = os.path.join(tmp, "probe.o")
        with open(source, "w") as f:
            f.write("#include <ravlin/ravlin.h>\n")
        args = [cxx, "-std=c++17", "-fkeep-inline-functions", "-DRAVLIN_STATIC", "-c", source,
                "-o", obj]
        for inc in includes:
            args += ["-I", inc]
        run(args)
        names = [n for n in run([cxx_nm, "--defined-only", obj]).split() if n.startswith("_Z")]
        return set(names)


# Mangled prefixes: entities of namespace std (St, or the abbreviations Sa, Sb,
# Ss, Si, So, Sd) and of __gnu_cxx, possibly inside a vtable, typeinfo, name
# or as a function's local static (Z).
STANDARD = re.compile(r"^_Z(?:T[VISTC]|GV)?Z?N?[VKrO]*(?:St|Sa|Sb|Ss|Si|So|Sd|9__gnu_cxx|10__cxxabiv1)")
# Vtables, VTTs, construction vtables and typeinfo names.
GENERATED_DATA = re.compile(r"^_ZT[VTCS]")


def api(names, cxxfilt, inlines):
    kept = set()
    for name in names:
        if not name.startswith("_Z") and name.startswith("_"):
            continue
        if name in inlines or STANDARD.match(name) or GENERATED_DATA.match(name):
            continue
        kept.add(name)
    return set(demangle(cxxfilt, kept).values())


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--dll", required=True)
    p.add_argument("--objdump", required=True)
    p.add_argument("--shared", required=True)
    p.add_argument("--nm", required=True)
    p.add_argument("--cxxfilt", required=True)
    p.add_argument("--cxx", required=True)
    p.add_argument("--cxx-nm", required=True)
    p.add_argument("--include", action="append", default=[])
    a = p.parse_args()
    if not os.path.exists(a.shared):
        sys.exit(f"{a.shared} not found: build the Linux shared library first "
                 "(cmake --preset ci && cmake --build --preset ci)")

    inlines = header_inlines(a.cxx, a.cxx_nm, a.include)
    windows = api(dll_exports(a.objdump, a.dll), a.cxxfilt, inlines)
    linux = api(shared_exports(a.nm, a.shared), a.cxxfilt, inlines)
    only_windows = sorted(windows - linux)
    only_linux = sorted(linux - windows)
    for name in only_windows:
        print(f"only in the DLL:            {name}")
    for name in only_linux:
        print(f"only in the shared library: {name}")
    if only_windows or only_linux:
        print(f"(both must be built from the same sources: is {a.shared} up to date?)")
        return 1
    print(f"{len(windows)} exported names match")
    return 0


if __name__ == "__main__":
    sys.exit(main())
