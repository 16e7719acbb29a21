#!/usr/bin/env python3
"""An echo client in Python: sends a few messages and waits until each is back.

    echo_client.py [--udp] HOST PORT [MESSAGE...]
"""
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "bindings", "python"))
import ravlin  # noqa: E402


def main(argv):
    udp = "--udp" in argv
    args = [a for a in argv if a != "--udp"]
    if len(args) < 2 or not args[1].isdigit():
        sys.exit(__doc__)
    host, port = args[0], int(args[1])
    expected = [m.encode() for m in args[2:]] or [b"hello", b"ravlin", b"goodbye"]

    with ravlin.Manager(reliable=not udp) as client:
        try:
            peer = client.connect(host, port)
        except ravlin.RavlinError as e:
            sys.exit(f"cannot connect to {host}:{port}: {e}")
        for message in expected:
            peer.put(message)
        # Every wait is bounded: a lost datagram's echo never comes.
        back, deadline = [], time.monotonic() + 5.0
        while len(back) < len(expected) and not peer.closed and time.monotonic() < deadline:
            client.poll(0.05)
            for message in peer.messages():
                print("echo:", message.decode(errors="replace"))
                back.append(message)
    if back != expected:
        sys.exit("not every message came back")


if __name__ == "__main__":
    main(sys.argv[1:])
