#!/usr/bin/env python3
"""Runs a server program and a client program against each other on 127.0.0.1.

    run_pair.py [--ready TEXT] [--timeout SECONDS] --run-server CMD... --run-client CMD...

A free port is chosen (free for TCP and UDP alike) and put in place of every
"{port}" in the server's command; a server may also be given port 0 and let the
system choose. The client starts once the server has printed a line containing
TEXT ("listening" by default); "{port}" in the client's command becomes the
port that line names ("port N"), or else the chosen one. A server that exits
before it is ready (its port taken meanwhile by another process) is started
again on another free port, a few times. Passes when both exit with 0 in time.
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


class Server:
    """The server program on one port, its output read by a thread of its own."""

    def __init__(self, cmd, ready):
        self.cmd = cmd
        self.process = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                        text=True)
        self.lines, self.is_ready, self.port, self.saw_ready = [], threading.Event(), None, False
        self.reader = threading.Thread(target=self.pump, args=(ready,), daemon=True)
        self.reader.start()

    def pump(self, ready):
        for line in self.process.stdout:
            self.lines.append(line)
            if ready in line and not self.is_ready.is_set():
                named = re.search(r"port (\d+)", line)
                if named:
                    self.port = named.group(1)
                self.saw_ready = True
                self.is_ready.set()
        self.is_ready.set()

    def wait_ready(self, seconds):
        """Waits until the server printed its ready line or its output ended."""
        self.is_ready.wait(max(1.0, seconds))
        return self.saw_ready


def start_server(server_cmd, ready, deadline, tries=5):
    """Starts the server on a free port. A port found free can be taken by another
    process before the server binds it; a server that exits before it is ready is
    started again on another port, as long as its command names "{port}"."""
    for attempt in range(tries):
        port = str(free_port())
        server = Server([a.replace("{port}", port) for a in server_cmd], ready)
        if server.wait_ready(deadline - time.monotonic()):
            server.port = server.port or port
            return server
        if not server.is_ready.is_set() or not any("{port}" in a for a in server_cmd):
            return server  # still starting when time ran out, or not on a port of ours
        server.process.wait()
        server.reader.join(timeout=5)
        if attempt + 1 < tries:
            print("---- server did not start, trying another port:", " ".join(server.cmd))
            print("".join(server.lines))
    return server


def main():
    server_cmd, client_cmd, ready, timeout = parse(sys.argv[1:])
    deadline = time.monotonic() + timeout
    server = start_server(server_cmd, ready, deadline)
    process, server_lines, reader = server.process, server.lines, server.reader
    client_rc = None
    try:
        if not server.saw_ready or process.poll() is not None:
            print("server did not get ready")
        else:
            client_cmd = [a.replace("{port}", server.port) for a in client_cmd]
            client = subprocess.run(client_cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                    text=True, timeout=max(1.0, deadline - time.monotonic()))
            client_rc = client.returncode
            print("---- client:", " ".join(client_cmd), "exit", client_rc)
            print(client.stdout)
        server_rc = process.wait(timeout=max(1.0, deadline - time.monotonic()))
    except subprocess.TimeoutExpired:
        print("timed out")
        server_rc = None
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
        reader.join(timeout=5)
    print("---- server:", " ".join(server.cmd), "exit", server_rc)
    print("".join(server_lines))
    return 0 if client_rc == 0 and server_rc == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
