#!/usr/bin/env python3
"""Bad command lines make ravlin-demo print one error line and the usage text to
standard error and exit with 2; --help prints the usage and exits with 0.

    check_command_line.py [EMULATOR...] PATH-TO-RAVLIN-DEMO
"""
import subprocess
import sys

BAD = [
    (["--frobnicate"], "unknown option '--frobnicate'"),
    (["--server"], "--server takes one argument, PORT"),
    (["--server", "0"], "port '0' is not a number from 1 to 65535"),
    (["--server", "65536"], "port '65536' is not a number from 1 to 65535"),
    (["--server", "12ab"], "port '12ab' is not a number from 1 to 65535"),
    (["--server", "-1"], "port '-1' is not a number from 1 to 65535"),
    (["--server", "4000", "extra"], "--server takes one argument, PORT"),
    (["--client", "127.0.0.1"], "--client takes two arguments, HOST and PORT"),
    (["--client", "127.0.0.1", "99999"], "port '99999' is not a number from 1 to 65535"),
    # Not a host name at all, so it is refused without asking any resolver.
    (["--client", "no_such host!", "4000"], "cannot resolve host 'no_such host!'"),
]


def run(demo, args):
    return subprocess.run([*demo, *args], capture_output=True, text=True, timeout=30)


def main():
    demo = sys.argv[1:]
    failures = []
    for args, message in BAD:
        r = run(demo, args)
        lines = r.stderr.splitlines()
        if r.returncode != 2:
            failures.append(f"{args}: exit {r.returncode}, expected 2")
        elif not lines or lines[0] != f"ravlin-demo: {message}":
            failures.append(f"{args}: first line {lines[:1]}, expected 'ravlin-demo: {message}'")
        elif len(lines) < 2 or not lines[1].startswith("usage: ravlin-demo"):
            failures.append(f"{args}: no usage text after the error line")
        elif r.stdout:
            failures.append(f"{args}: wrote to standard output: {r.stdout!r}")
    r = run(demo, ["--help"])
    if r.returncode != 0 or not r.stdout.startswith("usage: ravlin-demo"):
        failures.append(f"--help: exit {r.returncode}, output {r.stdout[:40]!r}")
    for f in failures:
        print(f)
    print(f"{len(BAD) + 1} command lines checked, {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
