#!/usr/bin/env python3
"""An echo server in Python: every message a peer sends comes back to it.

    echo_server.py [--udp] [--once] PORT

PORT 0 lets the system choose; the ready line names the port. --once stops the server when its last peer has gone (a TCP peer closes; a UDP
peer goes silent and times out). Set RAVLIN_LIBRARY to Ravlin's shared library
unless it lies next to ravlin.py.
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "bindings", "python"))
import ravlin  # noqa: E402


def main(argv):
    udp, once = "--udp" in argv, "--once" in argv
    ports = [a for a in argv if not a.startswith("--")]
    if len(ports) != 1 or not ports[0].isdigit() or not 0 <= int(ports[0]) < 65536:
        sys.exit(__doc__)
    port = int(ports[0])
    # A UDP peer that went away is noticed by its silence.
    with ravlin.Manager(reliable=not udp, accepting=True, port=port, keep_alive_interval=0.5,
                        peer_timeout=2.0) as server:
        print(f"echo server listening on port {server.local_port} ({'UDP' if udp else 'TCP'})",
              flush=True)
        peers, had_peers = [], False
        # A reply that the peer's full queue refused, per peer: it is put again
        # first, and no more messages are taken from that peer until it has gone,
        # so no reply is lost to a peer that reads slowly.
        refused = {}
        while not (once and had_peers and not peers):
            server.poll(0.05)
            fresh = server.accept()
            peers.extend(fresh)
            had_peers = had_peers or bool(fresh)
            for peer in peers:
                if peer in refused:
                    if not peer.put(refused[peer]):
                        continue
                    del refused[peer]
                for message in peer.messages():
                    if not peer.put(message):
                        refused[peer] = message
                        break
            for peer in [p for p in peers if p.closed]:
                peers.remove(peer)
                refused.pop(peer, None)
                peer.close()
    print("echo server: last peer gone")


if __name__ == "__main__":
    main(sys.argv[1:])
