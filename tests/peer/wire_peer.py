#!/usr/bin/env python3
"""An independent peer for Ravlin's wire formats, written from their description
alone: it starts the echo host and checks, byte for byte, the TCP framing (a
16-bit big-endian length before each message) or the UDP exchange (an empty
hello answered by an empty datagram, then one message per datagram).

    wire_peer.py tcp|udp|tcp6|udp6 ECHO_HOST_COMMAND...

The modes ending in 6 speak to the host over ::1 instead of 127.0.0.1, and exit
with 77 (skipped) where this machine has no IPv6 loopback. The command may
start with an emulator that runs a cross-built echo host.
"""
import socket
import struct
import subprocess
import sys
import time

LIMIT = 1400  # the echo host's maxMessageSize (the default)
SKIPPED = 77  # the exit status ctest counts as a skip
failures = []
family, loopback = socket.AF_INET, "127.0.0.1"


def check(what, got, want):
    if got != want:
        failures.append(what)
        print(f"FAIL {what}: got {got!r:.120}, want {want!r:.120}")
    else:
        print(f"ok   {what}")


def ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_DGRAM) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


def free_port():
    """A port the system just handed out for TCP that UDP can bind as well."""
    for _ in range(20):
        with socket.socket(family, socket.SOCK_STREAM) as t:
            t.bind((loopback, 0))
            port = t.getsockname()[1]
        try:
            with socket.socket(family, socket.SOCK_DGRAM) as u:
                u.bind((loopback, port))
            return port
        except OSError:
            continue
    raise RuntimeError("no free port")


def start_host(command, mode):
    """Starts the echo host on a free port; returns (process, port)."""
    for _ in range(3):
        port = free_port()
        host = subprocess.Popen(command + [mode, str(port), "60"], stdout=subprocess.PIPE)
        if host.stdout.readline().strip() == b"ready":
            return host, port
        host.wait(timeout=10)
    raise RuntimeError("the echo host did not start")


def frame(payload):
    return struct.pack(">H", len(payload)) + payload


def read_exact(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            break
        data += chunk
    return data


def tcp_checks(port):
    with socket.create_connection((loopback, port), timeout=5) as conn:
        check("the connection is in the family asked for", conn.family, family)
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        pattern = bytes(i % 256 for i in range(LIMIT))
        messages = [b"hello", b"", pattern, b"\x00\x01\xff"]
        conn.sendall(b"".join(frame(m) for m in messages))
        want = b"".join(frame(m) for m in messages)
        check("frames in one send come back framed, in order", read_exact(conn, len(want)), want)

        # A frame split everywhere, also between its two length bytes.
        for piece in (b"\x00", b"\x03", b"a", b"bc"):
            conn.sendall(piece)
            time.sleep(0.02)
        check("a frame split into single bytes", read_exact(conn, 5), b"\x00\x03abc")

        # A frame longer than the limit is dropped whole; the next one is read.
        conn.sendall(frame(b"z" * (LIMIT + 1)) + frame(b"after"))
        check("a frame over the limit is skipped", read_exact(conn, 7), frame(b"after"))

        conn.sendall(frame(b"stop"))
        check("the stop message is echoed", read_exact(conn, 6), frame(b"stop"))


def udp_checks(port):
    with socket.socket(family, socket.SOCK_DGRAM) as s:
        s.bind((loopback, 0))
        s.settimeout(5)
        host = (loopback, port)

        def exchange(payload):
            s.sendto(payload, host)
            data, sender = s.recvfrom(65536)
            check(f"the answer comes from the host's port ({payload[:8]!r})", sender[1], port)
            return data

        # The first datagram from a new address admits it; its payload is dropped.
        check("the first datagram is answered with an empty one", exchange(b"first"), b"")
        check("a datagram comes back whole", exchange(b"ping"), b"ping")
        check("an empty datagram is an empty message", exchange(b""), b"")
        pattern = bytes(i % 256 for i in range(LIMIT))
        check("a datagram of the largest size", exchange(pattern), pattern)
        s.sendto(b"y" * (LIMIT + 1), host)  # refused by the receiver, never echoed
        check("a datagram over the limit is dropped", exchange(b"after"), b"after")
        check("the stop message is echoed", exchange(b"stop"), b"stop")


def main():
    global family, loopback
    mode, command = sys.argv[1], sys.argv[2:]
    if mode.endswith("6"):
        if not ipv6_loopback():
            print("SKIP: this machine has no IPv6 loopback (::1)")
            return SKIPPED
        mode, family, loopback = mode[:-1], socket.AF_INET6, "::1"
    host, port = start_host(command, mode)
    try:
        (tcp_checks if mode == "tcp" else udp_checks)(port)
    except (OSError, socket.timeout) as e:
        failures.append(str(e))
        print(f"FAIL {e}")
    finally:
        try:
            host.wait(timeout=10)
        except subprocess.TimeoutExpired:
            host.kill()
            host.wait()
            failures.append("the echo host did not stop")
    if host.returncode != 0:
        failures.append(f"the echo host exited with {host.returncode}")
    print(f"{len(failures)} failures" if failures else "all checks passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
