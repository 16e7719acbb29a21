#!/usr/bin/env python3
"""Ravlin inside an asyncio loop: an echo server and a client in one process, each
manager's wait handle watched with loop.add_reader, so that the loop sleeps until
a manager has work.

    asyncio_echo.py [--udp] [--count N]

The client sends N messages (100 by default) and waits until every one is back,
in order; then the loop idles for half a second and the wake-ups it had with
nothing to do are printed. Exit status 0 when every message came back.
"""
import argparse
import asyncio
import os
import sys
import time

try:
    import ravlin
except ImportError:  # not installed: the module of this source tree
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                    "bindings", "python"))
    import ravlin

# The managers' keep-alives and time-outs fall due without their handles becoming
# readable, so the loop also polls them at this interval.
TICK = 0.25
# A UDP manager's system receive buffer is sized from queue_size in message bytes, while the
# system charges each datagram much more than its bytes: a burst of more than about nine small
# datagrams overflows it. A batch stays below that.
BATCH = 8


class Watched:
    """A manager whose wait handle the loop watches; poll(0) once per wake-up is enough,
    since the handle is level-triggered and stays readable while work is left."""

    def __init__(self, loop, manager, on_activity):
        self.manager, self.on_activity = manager, on_activity
        self.wakeups = 0
        self.handle = manager.fileno()
        loop.add_reader(self.handle, self.wake)

    def wake(self):
        self.wakeups += 1
        self.service()

    def service(self):
        self.manager.poll(0.0)
        self.on_activity()

    def close(self, loop):
        loop.remove_reader(self.handle)


async def run(udp, count):
    loop = asyncio.get_running_loop()
    settings = dict(reliable=not udp, keep_alive_interval=1.0, peer_timeout=5.0)
    with ravlin.Manager(accepting=True, **settings) as server, ravlin.Manager(**settings) as client:
        if server.fileno() < 0:
            print("this platform gives no wait descriptor; nothing to watch")
            return True
        peers = []

        def echo():
            peers.extend(server.accept())
            for peer in peers:
                for message in peer.messages():
                    peer.put(message)
            # What was just queued leaves now rather than at the next wake-up.
            server.poll(0.0)

        link = client.connect("127.0.0.1", server.local_port)
        sent = [b"message %d" % i for i in range(count)]
        back = []
        waiting = [0, None]  # how many messages are awaited, and the future that waits

        def collect():
            back.extend(m for m in link.messages() if m != b"hello")
            if waiting[1] is not None and len(back) >= waiting[0] and not waiting[1].done():
                waiting[1].set_result(None)

        watched = [Watched(loop, server, echo), Watched(loop, client, collect)]

        async def ticks():
            while True:
                await asyncio.sleep(TICK)
                for w in watched:
                    w.service()

        ticker = loop.create_task(ticks())
        # The first message makes the server take the client in; the rest follow once it has.
        link.put(b"hello")
        client.poll(0.0)
        for _ in range(200):
            if peers:
                break
            await asyncio.sleep(0.01)
        # A batch at a time, each awaited before the next: the queues hold what one batch
        # needs, so neither side refuses a message, and UDP on loopback loses none.
        for start in range(0, count, BATCH):
            for message in sent[start:start + BATCH]:
                if not link.put(message):
                    print("the send queue refused a message")
                    return False
            client.poll(0.0)
            batch = loop.create_future()
            waiting[:] = [min(start + BATCH, count), batch]
            try:
                await asyncio.wait_for(batch, timeout=10.0)
            except asyncio.TimeoutError:
                break
        woken = sum(w.wakeups for w in watched)

        # Idle: with nothing to do the handles stay quiet.
        before = sum(w.wakeups for w in watched)
        started = time.monotonic()
        await asyncio.sleep(0.5)
        idle = (sum(w.wakeups for w in watched) - before) / (time.monotonic() - started)
        ticker.cancel()
        for w in watched:
            w.close(loop)

    print(f"{'UDP' if udp else 'TCP'}: {len(back)} of {len(sent)} messages back in order: "
          f"{back == sent}; {woken} wake-ups while busy; {idle:.1f} wake-ups a second when idle")
    return back == sent


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--udp", action="store_true")
    parser.add_argument("--count", type=int, default=100)
    args = parser.parse_args()
    print(f"ravlin from {ravlin.__file__}")
    sys.exit(0 if asyncio.run(run(args.udp, args.count)) else 1)


if __name__ == "__main__":
    main()
