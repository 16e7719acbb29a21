#!/usr/bin/env python3
"""The network-fault bed: two Ravlin hosts in network namespaces of their own,
joined by a link that delays, drops and cuts packets.

Each namespace has a tap device on a VDE switch (a hub) of its own; wirefilter
joins the two switches and adds delay, jitter and loss, which its management
socket changes between scenarios. A partition is an nftables table inside the
namespaces that drops everything arriving on the tap device. The hosts are
netfault_host programs; they print JSON lines, which this script reads.

Everything it makes carries this process's id in its name; everything it
starts is ended by process id and everything it made is deleted on the way
out, also when a step fails. Exits 77 (skipped, with the reason printed) when
not root or when the tools are missing, 1 when a scenario fails.
"""
import argparse
import json
import os
import queue
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

SKIP = 77
TOOLS = {"vde_switch": "vde2", "wirefilter": "vde2", "nft": "nftables", "ip": "iproute2",
         "ping": "iputils-ping"}

# The benchmarking range and a unique local IPv6 prefix of the bed's own.
ADDRESS = {"a": "198.18.0.1", "b": "198.18.0.2"}
ADDRESS6 = {"a": "fd52:6176:6c69:1::1", "b": "fd52:6176:6c69:1::2"}


def run_command(*cmd, check=True):
    r = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True, text=True)
    if check and r.returncode != 0:
        raise RuntimeError(f"{' '.join(cmd)}: {r.stderr.strip() or r.returncode}")
    return r


class Bed:
    def __init__(self):
        tag = os.getpid()
        self.dir = tempfile.mkdtemp(prefix=f"ravlin-netfault-{tag}-")
        self.ns = {side: f"rnf{side}{tag}" for side in "ab"}
        self.tap = {side: f"rnf{side}{tag}" for side in "ab"}
        self.pids = []      # vde_switch daemons
        self.groups = []    # process groups led by the wirefilter shells
        self.hosts = []
        self.made_ns = []
        self.made_taps = []

    # Namespaces, taps handed to the switches and then moved, addresses, the link.
    def up(self):
        for side in "ab":
            ns, tap = self.ns[side], self.tap[side]
            run_command("ip", "netns", "add", ns)
            self.made_ns.append(ns)
            run_command("ip", "tuntap", "add", "dev", tap, "mode", "tap")
            self.made_taps.append(tap)
            pidfile = os.path.join(self.dir, f"switch-{side}.pid")
            run_command("vde_switch", "--daemon", "--hub", "--tap", tap,
                "--sock", self.switch(side), "--pidfile", pidfile)
            self.pids.append(self.read_pid(pidfile))
            run_command("ip", "link", "set", tap, "netns", ns)
            run_command("ip", "-n", ns, "link", "set", "lo", "up")
            run_command("ip", "-n", ns, "addr", "add", ADDRESS[side] + "/24", "dev", tap)
            # A cut link is set down and up again; IPv6 would drop its address.
            run_command("ip", "netns", "exec", ns, "sysctl", "-q", "-w",
                        f"net.ipv6.conf.{tap}.keep_addr_on_down=1")
            run_command("ip", "-n", ns, "addr", "add", ADDRESS6[side] + "/64", "dev", tap,
                        "nodad")
            run_command("ip", "-n", ns, "link", "set", tap, "up")
        # Static neighbour entries: otherwise the first connection of a run pays
        # an address resolution over the delayed link, a round trip more than
        # the ones after it.
        mac = {side: json.loads(run_command("ip", "-j", "-n", self.ns[side], "link", "show",
                                            self.tap[side]).stdout)[0]["address"]
               for side in "ab"}
        for side, other in (("a", "b"), ("b", "a")):
            for address in (ADDRESS[other], ADDRESS6[other]):
                run_command("ip", "-n", self.ns[side], "neigh", "replace", address, "lladdr",
                            mac[other], "dev", self.tap[side], "nud", "permanent")
        leader = os.path.join(self.dir, "wirefilter.pid")
        wire = (f"echo $$ > {leader}; sleep infinity | wirefilter -v "
                f"{self.switch('a')}:{self.switch('b')} -d 50+10 -l 3 -M {self.mgmt()}")
        with open(os.path.join(self.dir, "wirefilter.log"), "w") as log:
            subprocess.run(["setsid", "-f", "sh", "-c", wire], stdin=subprocess.DEVNULL,
                           stdout=log, stderr=log, check=True)
        self.groups.append(self.read_pid(leader))
        for _ in range(100):
            if os.path.exists(self.mgmt()):
                break
            time.sleep(0.05)
        self.link(delay=50, jitter=10, loss=3)

    def switch(self, side):
        return os.path.join(self.dir, f"switch-{side}")

    def mgmt(self):
        return os.path.join(self.dir, "wirefilter.mgmt")

    @staticmethod
    def read_pid(path):
        for _ in range(100):
            try:
                with open(path) as f:
                    text = f.read().strip()
                if text:
                    return int(text)
            except FileNotFoundError:
                pass
            time.sleep(0.05)
        raise RuntimeError(f"no process id in {path}")

    def wirefilter(self, *commands):
        """Sends commands to wirefilter's management socket; each must succeed."""
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.connect(self.mgmt())
            s.settimeout(2)
            buffer = b""
            for command in commands:
                s.sendall(command.encode() + b"\n")
                while b"1000 Success" not in buffer and b"Error" not in buffer[-200:]:
                    chunk = s.recv(4096)
                    if not chunk:
                        break
                    buffer += chunk
                if b"1000 Success" not in buffer:
                    raise RuntimeError(f"wirefilter refused {command!r}: {buffer[-200:]!r}")
                buffer = b""

    def link(self, delay=0, jitter=0, loss=0, mtu=0, bandwidth=0, buffer=0):
        """Bandwidth in bytes a second each way (0: none), with a queue of
        `buffer` bytes in front of it that drops what does not fit."""
        self.wirefilter(f"delay {delay}+{jitter}" if jitter else f"delay {delay}",
                        f"loss {loss}", f"mtu {mtu}", f"bandwidth {bandwidth}",
                        f"chanbufsize {buffer}")

    def partition(self, on):
        for side in "ab":
            ns = self.ns[side]
            if on:
                rules = ("table inet ravlin_netfault {\n chain input {\n"
                         "  type filter hook input priority 0; policy accept;\n"
                         f"  iifname \"{self.tap[side]}\" drop\n }}\n}}\n")
                r = subprocess.run(["ip", "netns", "exec", ns, "nft", "-f", "-"], input=rules,
                                   text=True, capture_output=True)
                if r.returncode != 0:
                    raise RuntimeError(f"nft in {ns}: {r.stderr.strip()}")
            else:
                run_command("ip", "netns", "exec", ns, "nft", "delete", "table", "inet",
                            "ravlin_netfault")

    def set_mtu(self, mtu):
        for side in "ab":
            run_command("ip", "-n", self.ns[side], "link", "set", self.tap[side], "mtu",
                        str(mtu))

    def cut(self, side, cut):
        run_command("ip", "-n", self.ns[side], "link", "set", self.tap[side],
                    "down" if cut else "up")

    def host(self, side, program, **options):
        h = HostProcess(self.ns[side], program, options)
        self.hosts.append(h)
        return h

    def down(self):
        steps = [h.kill for h in self.hosts]
        steps += [lambda g=g: end_process(g, group=True) for g in self.groups]
        steps += [lambda p=p: end_process(p) for p in self.pids]
        steps += [lambda n=n: run_command("ip", "netns", "del", n, check=False)
                  for n in self.made_ns]
        # A tap is still in the root namespace when a step failed before it moved.
        steps += [lambda t=t: os.path.exists(f"/sys/class/net/{t}") and
                  run_command("ip", "link", "del", t, check=False) for t in self.made_taps]
        steps.append(lambda: shutil.rmtree(self.dir, ignore_errors=True))
        for step in steps:  # each is tried, whatever the one before it did
            try:
                step()
            except Exception as e:
                print(f"netfault: teardown: {e}", flush=True)


def end_process(pid, group=False):
    kill = os.killpg if group else os.kill
    for sig in (signal.SIGTERM, signal.SIGKILL):
        try:
            kill(pid, sig)
        except ProcessLookupError:
            return
        for _ in range(40):
            try:
                kill(pid, 0)
            except ProcessLookupError:
                return
            time.sleep(0.05)


class HostProcess:
    """One netfault_host inside a namespace; its JSON lines are collected."""

    def __init__(self, ns, program, options):
        args = [f"{k}={v}" for k, v in options.items()]
        # Without malloc's per-thread cache, freed blocks no longer count as in
        # use, so the heap figures show what the host still holds.
        env = dict(os.environ, GLIBC_TUNABLES="glibc.malloc.tcache_count=0")
        self.proc = subprocess.Popen(["ip", "netns", "exec", ns, program, *args],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True, bufsize=1, env=env)
        self.events = []
        self.lines = queue.Queue()
        self.stderr = []
        threading.Thread(target=self._read, daemon=True).start()
        threading.Thread(target=lambda: self.stderr.extend(self.proc.stderr), daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            try:
                e = json.loads(line)
            except json.JSONDecodeError:
                continue
            self.events.append(e)
            self.lines.put(e)

    def wait_for(self, name, seconds, conn=None):
        """The first event of this name (and connection) within `seconds`, or None."""
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            for e in list(self.events):
                if e["event"] == name and (conn is None or e.get("conn") == conn):
                    return e
            if self.proc.poll() is not None and self.lines.empty():
                time.sleep(0.1)
                return self.first(name, conn)
            time.sleep(0.02)
        return None

    def first(self, name, conn=None):
        for e in self.events:
            if e["event"] == name and (conn is None or e.get("conn") == conn):
                return e
        return None

    def all(self, name):
        return [e for e in self.events if e["event"] == name]

    def command(self, text):
        try:
            self.proc.stdin.write(text + "\n")
            self.proc.stdin.flush()
        except (BrokenPipeError, ValueError):
            pass

    def stop(self, seconds=10):
        """Asks for the result and waits for the process to end."""
        self.command("stop")
        try:
            self.proc.wait(timeout=seconds)
        except subprocess.TimeoutExpired:
            self.kill()
        time.sleep(0.05)
        return self.first("result")

    def kill(self):
        if self.proc.poll() is None:
            end_process(self.proc.pid)
        try:
            self.proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            pass


class Run:
    def __init__(self, bed, program, enet=None, game=None):
        self.bed = bed
        self.program = program
        self.enet = enet  # ENet's contender host, or None
        self.game = game  # the game-shaped host, or None
        self.failures = []
        self.rows = []     # (scenario, figure, value)
        self.figures = {}  # for the JSON summary
        self.port = 47000

    def next_port(self):
        self.port += 1
        return self.port

    def check(self, scenario, ok, what):
        mark = "ok  " if ok else "FAIL"
        print(f"  [{mark}] {what}", flush=True)
        if not ok:
            self.failures.append(f"{scenario}: {what}")

    def goal(self, scenario, ok, what):
        """A figure against its goal: printed and recorded, never a failure (the
        machine is shared, so timings vary from run to run)."""
        print(f"  [{'goal' if ok else 'miss'}] {what}", flush=True)
        self.figure(scenario, f"goal: {what}", "met" if ok else "missed")

    def figure(self, scenario, name, value):
        self.rows.append((scenario, name, value))
        self.figures.setdefault(scenario, {})[name] = value

    def pair(self, transport, server_side="b", family=ADDRESS, **options):
        """A server on one side and a client on the other, the client connected."""
        port = self.next_port()
        client_side = "a" if server_side == "b" else "b"
        program = self.enet if transport == "enet" else self.program
        server = self.bed.host(server_side, program, transport=transport, role="server",
                               port=port, **options)
        if not server.wait_for("ready", 5):
            raise RuntimeError(f"{transport} server did not start: {server.stderr}")
        client = self.bed.host(client_side, program, transport=transport, role="client",
                               host=family[server_side], port=port, **options)
        return server, client


def stream(run, transport, scenario, count, seconds, loss, check_share=True, family=ADDRESS,
           **options):
    """Both sides send `count` messages; every one is checked on arrival."""
    server, client = run.pair(transport, family=family, count=count, seed=7,
                              seconds=seconds + 30, **options)
    if transport in ("tcp", "session", "enet"):
        for h in (server, client):
            h.wait_for("received_all", seconds)
    else:
        for h in (server, client):
            h.wait_for("sent_all", seconds)
        time.sleep(1.0)  # what is still on the link
    results = [server.stop(), client.stop()]
    if None in results:
        run.check(scenario, False, "both hosts reported")
        return None
    for r in results:
        side = f"{r['role']} received"
        run.check(scenario, r["bad"] == 0, f"{side}: no message changed ({r['bad']})")
        run.check(scenario, r["duplicates"] == 0, f"{side}: none twice ({r['duplicates']})")
        run.check(scenario, r["beyond"] == 0, f"{side}: nothing unknown ({r['beyond']})")
        if transport in ("tcp", "session", "enet"):
            run.check(scenario, r["received"] == count, f"{side} all {count} in order "
                      f"({r['received']})")
    delays = sorted([r["median_ms"] for r in results])
    p99 = max(r["p99_ms"] for r in results)
    rate = sum(r["bytes"] / r["seconds"] for r in results if r["seconds"] > 0) / 2
    share = sum(r["received"] for r in results) / max(1, sum(r["sent"] for r in results))
    run.figure(scenario, "median delivery (ms)", round(sum(delays) / 2, 1))
    run.figure(scenario, "p99 delivery (ms)", round(p99, 1))
    run.figure(scenario, "throughput each way (kB/s)", round(rate / 1000, 1))
    run.figure(scenario, "delivered share", round(share, 4))
    run.figure(scenario, "messages each way", count)
    dropped = sum(r["buffer_full"] for r in results)
    if transport == "udp" and loss is not None:
        run.figure(scenario, "dropped at a full incoming queue (reported)", dropped)
        # Delivered share against the link's loss, counting what the receiving
        # queue refused (and reported) as delivered by the network.
        network = (sum(r["received"] for r in results) + dropped) / sum(r["sent"] for r in results)
        expected = 1 - loss / 100
        run.figure(scenario, "delivered or reported dropped", round(network, 4))
        if check_share:
            run.check(scenario, abs(network - expected) <= 0.03,
                      f"delivered share {network:.3f} within 3 points of {expected:.2f}")
    return results


def scenario_tcp(run):
    print("TCP, 50 ms +- 10 ms each way, 3 % loss", flush=True)
    run.bed.link(delay=50, jitter=10, loss=3)
    stream(run, "tcp", "TCP lossy", 10000, 240, 3)
    # Paced well below what the link carries: the delivery time is the link's
    # and its retransmissions', without a full send buffer in front.
    stream(run, "tcp", "TCP lossy, 100 a second", 600, 30, 3, rate=100)


def scenario_udp(run):
    print("UDP, 50 ms +- 10 ms each way, 3 % loss", flush=True)
    run.bed.link(delay=50, jitter=10, loss=3)
    # With the default queueSize of 4000 bytes the receiving queue and the system
    # buffer sized from it overflow in the bursts that jitter makes; measured
    # only. With room for the bursts the share is the link's.
    stream(run, "udp", "UDP lossy, default queue", 10000, 30, 3, check_share=False, rate=1000)
    stream(run, "udp", "UDP lossy", 10000, 30, 3, rate=1000, queuesize=32000)
    scenario = "UDP admission"
    print("UDP admission, 10 % loss each way: fresh clients one after the other", flush=True)
    run.bed.link(delay=50, jitter=10, loss=10)
    port = run.next_port()
    # The server accepts at once, so a lost answer is not sent again (an accepted
    # peer's empty datagrams are keep-alives): such a client hears the server's
    # first keep-alive instead, a second after the answer.
    server = run.bed.host("b", run.program, transport="udp", role="server", port=port,
                          seconds=120, keepalive=1)
    server.wait_for("ready", 5)
    client = run.bed.host("a", run.program, transport="udp", role="client", host=ADDRESS["b"],
                          port=port, connects=30, seconds=6)
    result = client.wait_for("admissions", 200)
    server.stop()
    if result is None:
        run.check(scenario, False, "the client reported")
        return
    run.check(scenario, result["unanswered"] == 0,
              f"every client heard the server within the connect time ({result['answered']} of "
              f"{result['connects']})")
    run.figure(scenario, "connects", result["connects"])
    run.figure(scenario, "answered after a repeated hello", result["over_one_rtt"])
    run.figure(scenario, "median admission (ms)", result["median_ms"])
    run.figure(scenario, "slowest admission (ms)", result["max_ms"])


def scenario_keepalive(run):
    scenario = "keep-alives, 20 % loss"
    print("Keep-alives 0.2 s, peerTimeout 1.5 s, 20 % loss, 30 s (UDP, TCP, and TCP with a "
          "peerTimeout of 5 s, all at once)", flush=True)
    run.bed.link(delay=50, jitter=10, loss=20)
    pairs = {name: run.pair(transport, keepalive=0.2, timeout=timeout, seconds=60)
             for name, transport, timeout in (("UDP", "udp", 1.5), ("TCP", "tcp", 1.5),
                                              ("TCP, peerTimeout 5 s", "tcp", 5))}
    time.sleep(30)
    for name, (server, client) in pairs.items():
        results = [server.stop(), client.stop()]
        timeouts = sum(r["timeouts"] for r in results if r) if None not in results else -1
        run.figure(scenario, f"{name} time-outs in 30 s", timeouts)
        if None not in results:
            run.figure(scenario, f"{name} longest silence heard (ms)",
                       max(r["max_heard_gap_ms"] for r in results))
            run.figure(scenario, f"{name} longest host loop (ms)",
                       max(r["max_loop_ms"] for r in results))
        if name.startswith("TCP"):
            # TCP retransmits with a doubling back-off: three losses of one
            # segment in a row hold the stream for longer than 1.5 s, and at
            # 20 % loss five in a row (longer than 5 s) happen in some runs too.
            # Measured, not promised: the stream is the system's.
            print(f"  [info] {name}: {timeouts} time-outs (retransmission back-off)",
                  flush=True)
        else:
            run.check(scenario, timeouts == 0, f"{name}: no side timed out its peer ({timeouts})")


def ping_ms(run, count=20):
    """The mean round trip ping measures from side a to side b, in ms."""
    r = run_command("ip", "netns", "exec", run.bed.ns["a"], "ping", "-q", "-n", "-c", str(count),
                    "-i", "0.2", ADDRESS["b"])
    # rtt min/avg/max/mdev = 100.1/100.4/100.9/0.2 ms
    summary = [line for line in r.stdout.splitlines() if "min/avg/max" in line]
    if not summary:
        raise RuntimeError(f"ping printed no round trip: {r.stdout!r}")
    return float(summary[0].split("=")[1].split("/")[1])


def scenario_path(run):
    scenario = "TCP path figures"
    print("TCP path figures: the round trip against ping at 50 ms each way, then the "
          "retransmissions at 3 % loss", flush=True)
    run.bed.link(delay=50, jitter=0, loss=0)
    ping = ping_ms(run)
    run.figure(scenario, "ping round trip (ms)", round(ping, 1))
    server, client = run.pair("tcp", count=600, rate=100, seed=7, seconds=60)
    for h in (server, client):
        h.wait_for("received_all", 30)
    results = [server.stop(), client.stop()]
    if None in results:
        run.check(scenario, False, "both hosts reported")
        return
    for r in results:
        run.figure(scenario, f"{r['role']} roundTripTime (ms)", r["rtt_ms"])
        run.figure(scenario, f"{r['role']} roundTripVariance (ms)", r["rttvar_ms"])
        # One side's estimate also holds the other's delayed acknowledgements,
        # and on a loaded machine the link's forwarding adds a few ms between
        # the ping and the stream (1-4 ms apart when quiet, up to 9 loaded):
        # each side within 20 ms, the nearer one within 10 ms.
        run.check(scenario, abs(r["rtt_ms"] - ping) <= 20,
                  f"{r['role']}: roundTripTime {r['rtt_ms']} ms within 20 ms of ping's {ping} ms")
    nearest = min(abs(r["rtt_ms"] - ping) for r in results)
    run.check(scenario, nearest <= 10,
              f"one side's roundTripTime within 10 ms of ping's {ping} ms ({nearest:.1f} ms off)")
    run.bed.link(delay=50, jitter=0, loss=3)
    results = stream(run, "tcp", "TCP path figures, 3 % loss", 600, 30, 3, rate=100)
    if results:
        retransmitted = sum(r["packets_retransmitted"] for r in results)
        sent = sum(r["packets_sent"] for r in results)
        run.figure(scenario, "packetsRetransmitted at 3 % loss (both sides)", retransmitted)
        run.figure(scenario, "packetsSent at 3 % loss (both sides)", sent)
        run.check(scenario, retransmitted > 0,
                  f"retransmissions counted at 3 % loss ({retransmitted} of {sent})")


def scenario_partition_long(run):
    scenario = "partition 3 s > peerTimeout"
    print("Partition of 3 s, peerTimeout 1.5 s, keep-alives 0.2 s (TCP and UDP at once)",
          flush=True)
    run.bed.link(delay=50, jitter=10, loss=0)
    # TCP's keep-alives are empty messages, so its numbered ones have a byte at least.
    pairs = {t: run.pair(t, keepalive=0.2, timeout=1.5, count=100000, rate=50,
                         minsize=1 if t == "tcp" else 16, maxsize=200, seconds=60)
             for t in ("tcp", "udp")}
    time.sleep(2)
    start = time.monotonic_ns()
    run.bed.partition(True)
    time.sleep(3)
    run.bed.partition(False)
    healed = time.monotonic_ns()
    for transport, (server, client) in pairs.items():
        name = transport.upper()
        for h in (server, client):
            t = h.first("timeout")
            after = (t["t"] - start) / 1e9 if t else None
            role = "server" if h is server else "client"
            run.check(scenario, after is not None and after <= 1.5 + 0.2 + 0.3,
                      f"{name} {role} timed out its peer {after and round(after, 2)} s into it "
                      f"(bound 1.5 + 0.2 + 0.3 s)")
            run.check(scenario, h.first("closed") is not None, f"{name} {role}: socket closed")
            if after is not None:
                run.figure(scenario, f"{name} {role} time-out after (s)", round(after, 2))
        client.command("reconnect")
    for transport, (server, client) in pairs.items():
        name = transport.upper()
        ok = server.wait_for("connected", 10, conn=2) and client.wait_for("connected", 10, conn=2)
        run.check(scenario, bool(ok), f"{name}: a new connect after the heal succeeds")
        if ok:
            run.figure(scenario, f"{name} reconnected after heal (s)",
                       round((client.first("connected", 2)["t"] - healed) / 1e9, 2))
    time.sleep(2)  # messages on the new connection
    for transport, (server, client) in pairs.items():
        name = transport.upper()
        for r in (server.stop(), client.stop()):
            if r is None:
                run.check(scenario, False, f"{name}: host reported")
                continue
            run.check(scenario, r["duplicates"] == 0 and r["bad"] == 0 and r["beyond"] == 0,
                      f"{name} {r['role']}: nothing twice or changed ({r['duplicates']}, "
                      f"{r['bad']})")
            run.check(scenario, r["last_connection_received"] >= 20,
                      f"{name} {r['role']}: the new connection carries messages "
                      f"({r['last_connection_received']})")


def scenario_partition_short(run):
    scenario = "partition 1 s < peerTimeout"
    print("TCP partition of 1 s, peerTimeout 3 s, keep-alives 0.2 s", flush=True)
    run.bed.link(delay=50, jitter=10, loss=0)
    count = 300
    server, client = run.pair("tcp", keepalive=0.2, timeout=3, count=count, rate=50, minsize=1,
                              maxsize=1400, seconds=60)
    time.sleep(2)
    run.bed.partition(True)
    time.sleep(1)
    run.bed.partition(False)
    for h in (server, client):
        h.wait_for("received_all", 20)
    for r in (server.stop(), client.stop()):
        if r is None:
            run.check(scenario, False, "host reported")
            continue
        run.check(scenario, r["timeouts"] == 0 and r["connections"] == 1,
                  f"{r['role']}: the connection survived ({r['timeouts']} time-outs)")
        run.check(scenario, r["received"] == count and r["bad"] == 0,
                  f"{r['role']}: all {count} arrived in order ({r['received']})")
        run.figure(scenario, f"{r['role']} p99 delivery (ms)", r["p99_ms"])


def scenario_vanish(run):
    scenario = "vanished host"
    print("A host vanishes: its link is cut and it is gone while the other side keeps sending",
          flush=True)
    run.bed.link(delay=50, jitter=10, loss=0)
    pairs = {}
    for t in ("tcp", "udp"):
        # The server sends as fast as its queue takes messages; the client only
        # keeps the connection alive.
        port = run.next_port()
        server = run.bed.host("a", run.program, transport=t, role="server", port=port,
                              count=100000000, keepalive=0.2, timeout=1.5, seconds=60)
        server.wait_for("ready", 5)
        client = run.bed.host("b", run.program, transport=t, role="client", host=ADDRESS["a"],
                              port=port, keepalive=0.2, timeout=1.5, seconds=60)
        pairs[t] = (server, client)
    time.sleep(2)
    start = time.monotonic_ns()
    run.bed.cut("b", True)
    for _, client in pairs.values():
        client.kill()
    time.sleep(3)
    for t, (server, _) in pairs.items():
        name = t.upper()
        timeout = server.first("timeout")
        closed = server.first("closed")
        alive = server.proc.poll() is None
        r = server.stop()
        run.check(scenario, alive and r is not None, f"{name}: the sender is alive and reports")
        run.check(scenario, timeout is not None and closed is not None,
                  f"{name}: the time-out closed the socket")
        if timeout:
            run.figure(scenario, f"{name} time-out after the cut (s)",
                       round((timeout["t"] - start) / 1e9, 2))
        if r:
            grew = r["heap_peak"] - r["heap_start"]
            left = r["heap_end"] - r["heap_start"]
            run.figure(scenario, f"{name} heap growth at most (kB)", round(grew / 1024, 1))
            run.figure(scenario, f"{name} heap left after the socket (B)", left)
            run.check(scenario, grew < 512 * 1024, f"{name}: the heap stays bounded "
                      f"(it grew {grew} B at most)")
            # Over UDP each poll sends the queue into the void, so only TCP fills it.
            least = 1 if t == "tcp" else 0
            run.check(scenario, least <= r["queued_messages_max"] <= r["max_message_count"] and
                      r["queued_bytes_max"] <= r["queue_size"],
                      f"{name}: the outgoing queue stays within its limits (at most "
                      f"{r['queued_messages_max']} messages, {r['queued_bytes_max']} bytes)")
            run.figure(scenario, f"{name} outgoing queue at most (messages, bytes)",
                       f"{r['queued_messages_max']}, {r['queued_bytes_max']}")
            run.check(scenario, left <= 1024, f"{name}: memory returns to its start ({left} B)")
    run.bed.cut("b", False)


def scenario_mtu(run):
    scenario = "path MTU 1280"
    run.bed.link(delay=50, jitter=10, loss=0)
    print("UDP up to 1400 bytes over interfaces of MTU 1280 (fragmented by IP)", flush=True)
    run.bed.set_mtu(1280)
    results = stream(run, "udp", "MTU 1280 interfaces", 2000, 20, 0, rate=1000, minsize=16,
                     maxsize=1400, queuesize=32000)
    run.bed.set_mtu(1500)
    if results:
        run.figure(scenario, "interfaces 1280: largest delivered (B)",
                   max(r["max_size"] for r in results))
    print("UDP up to 1400 bytes over a path that drops frames above 1280 bytes unseen",
          flush=True)
    run.bed.link(delay=50, jitter=10, loss=0, mtu=1280)
    results = stream(run, "udp", "MTU 1280 path", 2000, 20, None, rate=1000, minsize=16,
                     maxsize=1400, queuesize=32000)
    run.bed.link(delay=50, jitter=10, loss=3)
    if results:
        run.figure(scenario, "silent 1280 path: largest delivered (B)",
                   max(r["max_size"] for r in results))


def scenario_ipv6(run):
    print("IPv6 at its minimum MTU of 1280, 50 ms +- 10 ms each way, 3 % loss", flush=True)
    run.bed.link(delay=50, jitter=10, loss=3)
    run.bed.set_mtu(1280)
    try:
        stream(run, "tcp", "IPv6 TCP, MTU 1280", 2000, 60, 3, family=ADDRESS6)
        # Datagrams above 1232 bytes are fragmented by the sender and reassembled.
        stream(run, "udp", "IPv6 UDP, MTU 1280", 2000, 20, 3, family=ADDRESS6, rate=1000,
               queuesize=32000)
    finally:
        run.bed.set_mtu(1500)


def scenario_loopback(run):
    print("Loopback baseline: the same hosts over 127.0.0.1 inside one namespace", flush=True)
    for transport, options in (("tcp", {}), ("udp", {"rate": 1000})):
        port = run.next_port()
        scenario = f"{transport.upper()} loopback"
        server = run.bed.host("a", run.program, transport=transport, role="server", port=port,
                              count=10000, seed=7, seconds=60, **options)
        server.wait_for("ready", 5)
        client = run.bed.host("a", run.program, transport=transport, role="client",
                              host="127.0.0.1", port=port, count=10000, seed=7, seconds=60,
                              **options)
        event = "received_all" if transport == "tcp" else "sent_all"
        for h in (server, client):
            h.wait_for(event, 40)
        time.sleep(0.3)
        results = [server.stop(), client.stop()]
        if None in results:
            run.check(scenario, False, "both hosts reported")
            continue
        share = sum(r["received"] for r in results) / max(1, sum(r["sent"] for r in results))
        run.figure(scenario, "median delivery (ms)",
                   round(sum(r["median_ms"] for r in results) / 2, 2))
        run.figure(scenario, "p99 delivery (ms)", round(max(r["p99_ms"] for r in results), 2))
        run.figure(scenario, "throughput each way (kB/s)",
                   round(sum(r["bytes"] / r["seconds"] for r in results if r["seconds"]) / 2000,
                         1))
        run.figure(scenario, "delivered share", round(share, 4))


def scenario_session(run):
    print("Sessions beside TCP in one run, 50 ms +- 10 ms each way, 3 % loss", flush=True)
    run.bed.link(delay=50, jitter=10, loss=3)
    stream(run, "session", "sessions lossy", 10000, 240, 3)
    stream(run, "tcp", "TCP lossy (beside sessions)", 10000, 240, 3)
    stream(run, "session", "sessions lossy, 100 a second", 600, 30, 3, rate=100)
    stream(run, "tcp", "TCP lossy, 100 a second (beside sessions)", 600, 30, 3, rate=100)

    scenario = "sessions, keep-alives, 20 % loss"
    print("Sessions: keep-alives 0.2 s, peerTimeout 1.5 s, 20 % loss, 30 s", flush=True)
    run.bed.link(delay=50, jitter=10, loss=20)
    server, client = run.pair("session", keepalive=0.2, timeout=1.5, seconds=60)
    time.sleep(30)
    results = [server.stop(), client.stop()]
    timeouts = sum(r["timeouts"] for r in results if r) if None not in results else -1
    run.figure(scenario, "time-outs in 30 s", timeouts)
    run.check(scenario, timeouts == 0, f"no side timed out its peer ({timeouts})")

    scenario = "sessions, partition 1 s < peerTimeout"
    print("Sessions: partition of 1 s, peerTimeout 3 s, keep-alives 0.2 s", flush=True)
    run.bed.link(delay=50, jitter=10, loss=0)
    count = 300
    server, client = run.pair("session", keepalive=0.2, timeout=3, count=count, rate=50,
                              maxsize=1400, seconds=60)
    time.sleep(2)
    run.bed.partition(True)
    time.sleep(1)
    run.bed.partition(False)
    for h in (server, client):
        h.wait_for("received_all", 20)
    for r in (server.stop(), client.stop()):
        if r is None:
            run.check(scenario, False, "host reported")
            continue
        run.check(scenario, r["timeouts"] == 0 and r["connections"] == 1,
                  f"{r['role']}: the session survived ({r['timeouts']} time-outs)")
        run.check(scenario, r["received"] == count and r["bad"] == 0,
                  f"{r['role']}: all {count} arrived in order ({r['received']})")
        run.figure(scenario, f"{r['role']} p99 delivery (ms)", r["p99_ms"])

    scenario = "sessions, partition 3 s > peerTimeout"
    print("Sessions: partition of 3 s, peerTimeout 1.5 s, keep-alives 0.2 s", flush=True)
    server, client = run.pair("session", keepalive=0.2, timeout=1.5, count=100000, rate=50,
                              maxsize=200, seconds=60)
    time.sleep(2)
    start = time.monotonic_ns()
    run.bed.partition(True)
    time.sleep(3)
    run.bed.partition(False)
    for h in (server, client):
        t = h.first("timeout")
        after = (t["t"] - start) / 1e9 if t else None
        role = "server" if h is server else "client"
        run.check(scenario, after is not None and after <= 1.5 + 0.2 + 0.3,
                  f"{role} timed out its peer {after and round(after, 2)} s into it "
                  f"(bound 1.5 + 0.2 + 0.3 s)")
        if after is not None:
            run.figure(scenario, f"{role} time-out after (s)", round(after, 2))
    server.stop()
    client.stop()


def scenario_session_sealed(run):
    print("Sealed sessions, 50 ms +- 10 ms each way, 3 % loss", flush=True)
    run.bed.link(delay=50, jitter=10, loss=3)
    stream(run, "session", "sealed sessions lossy", 10000, 240, 3, sealed=1)
    stream(run, "session", "plain sessions lossy (beside sealed)", 10000, 240, 3)


def session_lanes(run, count, bulk):
    """Lane 0 paced at 100 a second, with `bulk` messages on lane 1 beside it."""
    server, client = run.pair("session", count=count, rate=100, minsize=16, maxsize=200,
                              bulk=bulk, seed=7, seconds=count / 100 + 60)
    for h in (server, client):
        h.wait_for("received_all", count / 100 + 30)
    return [server.stop(), client.stop()]


def scenario_session_lanes(run):
    scenario = "sessions, lane A beside bulk on lane B"
    print("Sessions: lane A paced at 100 a second, alone and beside a bulk transfer on lane B, "
          "50 ms +- 10 ms each way, 3 % loss", flush=True)
    run.bed.link(delay=50, jitter=10, loss=3)
    count = 1000
    p99 = {}
    for name, bulk in (("alone", 0), ("beside bulk", 10**7)):
        results = session_lanes(run, count, bulk)
        if None in results:
            run.check(scenario, False, f"{name}: both hosts reported")
            return
        for r in results:
            side = f"{name}, {r['role']} received"
            run.check(scenario, r["received"] == count and r["bad"] == 0 and
                      r["duplicates"] == 0 and r["out_of_order"] == 0,
                      f"{side}: lane A all {count} once, in order, whole ({r['received']}, "
                      f"{r['bad']} changed, {r['duplicates']} twice, {r['out_of_order']} out "
                      f"of order)")
        p99[name] = max(r["p99_ms"] for r in results)
        run.figure(scenario, f"lane A {name}: median (ms)",
                   round(sum(r["median_ms"] for r in results) / 2, 1))
        run.figure(scenario, f"lane A {name}: p99 (ms)", round(p99[name], 1))
        if bulk:
            rate = sum(r["bulk_bytes"] / r["seconds"] for r in results if r["seconds"]) / 2
            run.figure(scenario, "lane B bulk each way (kB/s)", round(rate / 1000, 1))
            run.figure(scenario, "lane B bulk p99 (ms)",
                       round(max(r["bulk_p99_ms"] for r in results), 1))
            run.figure(scenario, "packets lost / sent",
                       f"{sum(r['packets_lost'] for r in results)} / "
                       f"{sum(r['packets_sent'] for r in results)}")
    ratio = p99["beside bulk"] / max(p99["alone"], 0.001)
    run.figure(scenario, "lane A p99 beside bulk / alone", round(ratio, 2))
    run.goal(scenario, ratio <= 1.5, f"lane A p99 beside bulk within 1.5x of alone "
             f"({ratio:.2f}x)")


def scenario_session_mtu(run):
    scenario = "sessions, silent 1280 path"
    print("Sessions: messages of 0 to 16000 bytes over a path that drops frames above 1280 "
          "bytes unseen, 50 ms +- 10 ms each way", flush=True)
    run.bed.link(delay=50, jitter=10, loss=0, mtu=1280)
    try:
        results = stream(run, "session", scenario, 400, 60, 0, minsize=0, maxsize=16000,
                         maxmessage=16000, queuesize=32000)
    finally:
        run.bed.link(delay=50, jitter=10, loss=3)
    if results:
        largest = max(r["max_size"] for r in results)
        run.figure(scenario, "largest delivered (B)", largest)
        run.check(scenario, largest > 1280, f"messages above the path size arrive ({largest} B)")


def bulk_pairs(run, transports, seconds):
    """Pairs sending as fast as they may at once; each pair's rate each way (B/s)."""
    pairs = [run.pair(t, count=10**7, minsize=16, maxsize=1400, seed=7, seconds=seconds + 30)
             for t in transports]
    time.sleep(seconds)
    rates = []
    for server, client in pairs:
        results = [server.stop(), client.stop()]
        if None in results:
            rates.append(None)
            continue
        ok = all(r["bad"] == 0 and r["duplicates"] == 0 for r in results)
        rates.append((sum(r["bytes"] / r["seconds"] for r in results if r["seconds"]) / 2, ok))
    return rates


def scenario_session_share(run):
    scenario = "sessions, shared 256 kB/s link"
    print("Two sessions, then a session and a TCP connection, sharing a link of 256 KiB/s each "
          "way (64 KiB queue), 50 ms +- 10 ms each way", flush=True)
    run.bed.link(delay=50, jitter=10, loss=0, bandwidth=262144, buffer=65536)
    try:
        for label, transports in (("two sessions", ("session", "session")),
                                  ("session beside TCP", ("session", "tcp"))):
            rates = bulk_pairs(run, transports, 20)
            if None in rates:
                run.check(scenario, False, f"{label}: every host reported")
                continue
            for i, (t, (rate, ok)) in enumerate(zip(transports, rates)):
                run.check(scenario, ok, f"{label}: {t} {i + 1}: nothing changed or twice")
                run.figure(scenario, f"{label}: {t} {i + 1} each way (kB/s)",
                           round(rate / 1000, 1))
            a, b = rates[0][0], rates[1][0]
            ratio = max(a, b) / max(min(a, b), 1)
            run.figure(scenario, f"{label}: larger / smaller", round(ratio, 2))
            run.figure(scenario, f"{label}: link used", round((a + b) / 262144, 2))
            run.goal(scenario, ratio <= 2, f"{label}: each within 2x of the other ({ratio:.2f}x)")
    finally:
        run.bed.link(delay=50, jitter=10, loss=3)


SCENARIOS = {
    "loopback": scenario_loopback,
    "tcp": scenario_tcp,
    "udp": scenario_udp,
    "keepalive": scenario_keepalive,
    "partition_long": scenario_partition_long,
    "partition_short": scenario_partition_short,
    "vanish": scenario_vanish,
    "mtu": scenario_mtu,
    "ipv6": scenario_ipv6,
    "path": scenario_path,
    "session": scenario_session,
    "session_lanes": scenario_session_lanes,
    "session_mtu": scenario_session_mtu,
    "session_sealed": scenario_session_sealed,
}

def scenario_compare(run):
    print("Sessions, TCP and ENet in one run, 50 ms +- 10 ms each way, 3 % loss", flush=True)
    if run.enet is None:
        print("  [info] no ENet contender: sessions and TCP only", flush=True)
    transports = ["session", "tcp"] + (["enet"] if run.enet else [])
    names = {"session": "sessions", "tcp": "TCP", "enet": "ENet"}
    run.bed.link(delay=50, jitter=10, loss=3)
    for t in transports:
        stream(run, t, f"{names[t]}: 10,000 each way", 10000, 240, 3)
    for t in transports:
        stream(run, t, f"{names[t]}: 100 a second", 600, 30, 3, rate=100)
    for t in transports:
        stream(run, t, f"{names[t]}: 50 a second", 600, 40, 3, rate=50)
    full = run.figures
    if "sessions: 10,000 each way" in full and "TCP: 10,000 each way" in full:
        s, tcp = full["sessions: 10,000 each way"], full["TCP: 10,000 each way"]
        run.goal("sessions: 10,000 each way", s["median delivery (ms)"] < 2 * 50 + 10,
                 f"median under 110 ms ({s['median delivery (ms)']})")
        run.goal("sessions: 10,000 each way", s["p99 delivery (ms)"] < tcp["p99 delivery (ms)"] / 3,
                 f"p99 under a third of TCP's ({s['p99 delivery (ms)']} against "
                 f"{tcp['p99 delivery (ms)']})")


def game_round(run, impl, loss, players=4, seconds=30):
    """A server and `players` players for `seconds`; then one leaves in order and
    one vanishes (its process ends without a word)."""
    scenario = f"game, {impl}, {loss} % loss"
    run.bed.link(delay=50, jitter=10, loss=loss)
    port = run.next_port()
    common = dict(impl=impl, port=port, keepalive=0.2, timeout=1.5, seconds=seconds + 30)
    server = run.bed.host("b", run.game, role="server", **common)
    if not server.wait_for("ready", 5):
        run.check(scenario, False, "the server started")
        return
    clients = [run.bed.host("a", run.game, role="client", host=ADDRESS["b"], **common)
               for _ in range(players)]
    time.sleep(seconds)
    # The one that leaves and the one that vanishes are players that joined.
    joined = [c for c in clients if c.first("joined")] + [c for c in clients
                                                          if not c.first("joined")]
    left = time.monotonic_ns()
    joined[0].command("leave")
    end = time.monotonic() + 5
    while time.monotonic() < end and not any(e["t"] >= left for e in server.all("left")):
        time.sleep(0.02)
    vanished = time.monotonic_ns()
    joined[1].kill()
    end = time.monotonic() + 5
    while time.monotonic() < end and not any(e["t"] >= vanished for e in server.all("left")):
        time.sleep(0.02)
    gone = server.all("left")
    srv = server.stop()
    # The vanished player has no result.
    player_results = [r for r in (c.stop() for c in clients) if r]
    if srv is None or len(player_results) < players - 1:
        run.check(scenario, False, "every host reported")
        return
    joins = sorted(c.first("joined")["join_ms"] for c in clients if c.first("joined"))
    run.figure(scenario, "players joined", f"{len(joins)} of {players}")
    if impl == "ravlin":  # ENet's are measured, not checked
        run.check(scenario, len(joins) == players, f"every player joined ({len(joins)})")
    run.figure(scenario, "chat one-way p50 / p99 (ms)",
               f"{srv['chat_p50_ms']} / {srv['chat_p99_ms']}")
    run.figure(scenario, "snapshot share",
               round(min((r["snapshot_share"] for r in player_results
                          if r["snapshot_share"] >= 0), default=-1), 4))
    run.figure(scenario, "snapshot one-way p50 (ms)",
               round(max(r["snapshot_p50_ms"] for r in player_results), 1))
    run.figure(scenario, "input share", srv["input_share"])
    if joins:
        run.figure(scenario, "join p50 / p90 / max (ms)",
                   f"{joins[len(joins) // 2]} / {joins[min(len(joins) - 1, int(0.9 * len(joins)))]}"
                   f" / {joins[-1]}")
    leave = [e for e in gone if e["orderly"] and left <= e["t"] < vanished]
    # A player whose join failed left before the one that vanished.
    vanish = [e for e in gone if not e["orderly"] and e["t"] >= vanished]
    run.check(scenario, bool(leave), "the orderly leave is seen as one")
    if leave:
        run.figure(scenario, "orderly leave seen after (ms)",
                   round((leave[0]["t"] - left) / 1e6, 1))
    run.check(scenario, bool(vanish), "the vanished player is noticed")
    if vanish:
        run.figure(scenario, "vanished player noticed after (s)",
                   round((vanish[0]["t"] - vanished) / 1e9, 2))


def scenario_game(run):
    if run.game is None:
        print("netfault: no game host (ENet missing): game skipped", flush=True)
        return
    print("The game-shaped case: 4 players, login, chat 5 a second, 20 Hz snapshots, 30 Hz "
          "inputs, 30 s, over sessions and over ENet", flush=True)
    for loss in (3, 10):
        for impl in ("ravlin", "enet"):
            game_round(run, impl, loss)
    run.bed.link(delay=50, jitter=10, loss=3)


def scenario_session_keepalive(run, rounds=5):
    scenario = "sessions and TCP, 20 % loss"
    print(f"Sessions and TCP at once, keep-alives 0.2 s, peerTimeout 1.5 s, 20 % loss, "
          f"{rounds} runs of 30 s", flush=True)
    run.bed.link(delay=50, jitter=10, loss=20)
    timed_out = {"session": 0, "tcp": 0}
    for _ in range(rounds):
        pairs = {t: run.pair(t, keepalive=0.2, timeout=1.5, seconds=60) for t in timed_out}
        time.sleep(30)
        for t, (server, client) in pairs.items():
            results = [server.stop(), client.stop()]
            if None in results or any(r["timeouts"] for r in results):
                timed_out[t] += 1
    run.bed.link(delay=50, jitter=10, loss=3)
    for t, n in timed_out.items():
        run.figure(scenario, f"{t}: runs in which a live peer timed out", f"{n} of {rounds}")
    run.check(scenario, timed_out["session"] == 0,
              f"no live session timed out ({timed_out['session']} of {rounds} runs)")


# Longer comparisons, run by hand (--only NAME or --all).
EXTRA = {
    "game": scenario_game,
    "compare": scenario_compare,
    "session_share": scenario_session_share,
    "session_keepalive": scenario_session_keepalive,
}


# Run only when named with --only: sessions beside TCP take some minutes more
# than the default run's time bound allows.
ON_REQUEST = {"session", "session_sealed"}


def missing_reason():
    if os.geteuid() != 0:
        return "not root: network namespaces and tap devices need root"
    missing = sorted({pkg for tool, pkg in TOOLS.items() if shutil.which(tool) is None})
    if missing:
        return "missing packages: " + " ".join(missing)
    if not os.path.exists("/dev/net/tun"):
        return "no /dev/net/tun on this machine"
    return None


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--host", required=True, help="the netfault_host program")
    parser.add_argument("--only", nargs="*", choices=sorted({**SCENARIOS, **EXTRA}),
                        help="scenarios to run")
    parser.add_argument("--all", action="store_true",
                        help="also the longer comparisons: " + ", ".join(sorted(ON_REQUEST) + list(EXTRA)))
    parser.add_argument("--enet", help="ENet's contender host program, for the comparisons")
    parser.add_argument("--game", help="the game-shaped host program (sessions and ENet)")
    parser.add_argument("--json", help="write the figures to this file")
    parser.add_argument("--seconds", type=int, default=400, help="stop and tear down after this")
    parser.add_argument("--sysctl", action="append", default=[],
                        help="KEY=VALUE set in both namespaces, for experiments")
    args = parser.parse_args()
    reason = missing_reason()
    if reason:
        print(f"netfault: skipped: {reason}", flush=True)
        return SKIP

    bed = Bed()
    failed = False

    def interrupted(signum, _frame):
        raise KeyboardInterrupt(f"signal {signum}")

    signal.signal(signal.SIGTERM, interrupted)
    # Within the test's own time limit, so that the bed is still torn down.
    signal.signal(signal.SIGALRM, interrupted)
    signal.alarm(args.seconds)
    run = Run(bed, os.path.abspath(args.host), args.enet and os.path.abspath(args.enet),
              args.game and os.path.abspath(args.game))
    started = time.monotonic()
    try:
        bed.up()
        for setting in args.sysctl:
            for ns in bed.ns.values():
                run_command("ip", "netns", "exec", ns, "sysctl", "-q", "-w", setting)
        everything = {**SCENARIOS, **EXTRA}
        names = args.only or [n for n in SCENARIOS if n not in ON_REQUEST or args.all]
        names += list(EXTRA) if args.all and not args.only else []
        for name in names:
            everything[name](run)
    except (Exception, KeyboardInterrupt) as e:  # the bed is torn down all the same
        print(f"netfault: stopped: {e}", flush=True)
        failed = True
    finally:
        # A second signal must not cut the teardown short.
        for sig in (signal.SIGTERM, signal.SIGALRM, signal.SIGINT):
            signal.signal(sig, signal.SIG_IGN)
        signal.alarm(0)
        bed.down()

    print(f"\n{'scenario':<32} {'figure':<46} value")
    for scenario, name, value in run.rows:
        print(f"{scenario:<32} {name:<46} {value}")
    print(f"\nnetfault: {time.monotonic() - started:.0f} s")
    if args.json:
        with open(args.json, "w") as f:
            json.dump(run.figures, f, indent=1)
    if run.failures or failed:
        print("netfault: FAILED:\n  " + "\n  ".join(run.failures))
        return 1
    print("netfault: all scenarios passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
