#!/usr/bin/env python3
"""Runs a server program and a client program against each other on 127.0.0.1.

    run_pair.py [--ready TEXT] [--timeout SECONDS] --run-server CMD... --run-client CMD...

A free port is chosen (free for TCP and UDP alike) and put in place of every
"{port}" in the server's command; a server may also be given port 0 and let the
system choose. The client starts once the server has printed a line containing
TEXT ("listening" by default); "{port}" in the client's command becomes the
port that line names ("port N"), or else the chosen one. Passes when both exit
with 0 in time.
"""
import re
import socket
import subprocess
import sys
import threading
import time


def free_port():
    for _ in range(50):
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as tcp:
            tcp.bind(("127.0.0.1", 0))
            port = tcp.getsockname()[1]
            try:
                with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as udp:
                    udp.bind(("127.0.0.1", port))
                return port
            except OSError:
                continue
    raise RuntimeError("no free port")


def parse(argv):
    ready, timeout = "listening", 60.0
    while argv and argv[0] in ("--ready", "--timeout"):
        if argv[0] == "--ready":
            ready = argv[1]
        else:
            timeout = float(argv[1])
        argv = argv[2:]
    if not argv or argv[0] != "--run-server" or "--run-client" not in argv:
        sys.exit(__doc__)
    split = argv.index("--run-client")
    return argv[1:split], argv[split + 1:], ready, timeout


def main():
    server_cmd, client_cmd, ready, timeout = parse(sys.argv[1:])
    port = str(free_port())
    server_cmd = [a.replace("{port}", port) for a in server_cmd]
    deadline = time.monotonic() + timeout

    server = subprocess.Popen(server_cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              text=True)
    server_lines, is_ready, served = [], threading.Event(), [port]

    def pump():
        for line in server.stdout:
            server_lines.append(line)
            if ready in line and not is_ready.is_set():
                named = re.search(r"port (\d+)", line)
                if named:
                    served[0] = named.group(1)
                is_ready.set()
        is_ready.set()

    reader = threading.Thread(target=pump, daemon=True)
    reader.start()
    client_rc = None
    try:
        if not is_ready.wait(max(1.0, deadline - time.monotonic())) or server.poll() is not None:
            print("server did not get ready")
        else:
            client_cmd = [a.replace("{port}", served[0]) for a in client_cmd]
            client = subprocess.run(client_cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                    text=True, timeout=max(1.0, deadline - time.monotonic()))
            client_rc = client.returncode
            print("---- client:", " ".join(client_cmd), "exit", client_rc)
            print(client.stdout)
        server_rc = server.wait(timeout=max(1.0, deadline - time.monotonic()))
    except subprocess.TimeoutExpired:
        print("timed out")
        server_rc = None
    finally:
        if server.poll() is None:
            server.kill()
            server.wait()
        reader.join(timeout=5)
    print("---- server:", " ".join(server_cmd), "exit", server_rc)
    print("".join(server_lines))
    return 0 if client_rc == 0 and server_rc == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
