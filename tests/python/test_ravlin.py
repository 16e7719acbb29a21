"""The Python module over the C interface: echo over TCP and UDP, a non-blocking
connect to a closed port, error callbacks, a marshal round trip with its exact
bytes, and the errors the module raises."""
import math
import os
import re
import select
import socket as pysocket
import sys
import unittest

import ravlin

# Polls are 10 ms each: every wait below ends within this many.
MAX_POLLS = 500


def quiet(**settings):
    return ravlin.Manager(**settings)


class EchoTest(unittest.TestCase):
    def echo(self, reliable, host="127.0.0.1"):
        # The last is as long as a message may be (the default 1400 bytes).
        sent = [b"hello", b"ravlin", b"\x00\xffbinary", bytes(range(256)) * 5 + b"x" * 120]
        with quiet(reliable=reliable, accepting=True) as server, quiet(reliable=reliable) as client:
            self.assertGreater(server.local_port, 0)
            peer = client.connect(host, server.local_port)
            self.assertEqual(peer.address, (host, server.local_port))
            for message in sent:
                self.assertTrue(peer.put(message))
            back, served = [], []
            for _ in range(MAX_POLLS):
                if len(back) == len(sent):
                    break
                server.poll(0.01)
                served.extend(server.accept())
                for socket in served:
                    for message in socket.messages():
                        socket.put(message)
                client.poll(0.01)
                back.extend(peer.messages())
            self.assertEqual(back, sent)
            self.assertEqual(len(served), 1)
            self.assertFalse(peer.closed)
        # Disposing deleted the sockets the manager handed out.
        self.assertTrue(peer.closed)
        with self.assertRaises(ravlin.RavlinError):
            peer.put(b"late")

    def test_tcp(self):
        self.echo(True)

    def test_udp(self):
        self.echo(False)

    def test_tcp_over_ipv6(self):
        try:
            with pysocket.socket(pysocket.AF_INET6, pysocket.SOCK_STREAM) as probe:
                probe.bind(("::1", 0))
        except OSError:
            self.skipTest("this system has no IPv6 loopback")
        self.echo(True, "::1")


class WaitHandleTest(unittest.TestCase):
    @unittest.skipIf(sys.platform == "win32", "Windows has no wait descriptor")
    def test_a_selector_wakes_for_an_arriving_message(self):
        with quiet(accepting=True) as server, quiet() as client:
            handle = server.fileno()
            if handle < 0:
                self.skipTest("this manager waits without a descriptor")
            peer = client.connect("127.0.0.1", server.local_port)
            served = []
            for _ in range(MAX_POLLS):
                server.poll(0.01)
                served.extend(server.accept())
                if served:
                    break
            for _ in range(10):
                server.poll(0.0)  # until nothing is left to do
            self.assertEqual(select.select([server], [], [], 0.05)[0], [])
            peer.put(b"wake")
            for _ in range(MAX_POLLS):
                client.poll(0.0)
                if select.select([server], [], [], 0.01)[0]:
                    break
            self.assertEqual(select.select([server], [], [], 0)[0], [server])
            server.poll(0.0)
            self.assertEqual(list(served[0].messages()), [b"wake"])


class ShutdownTest(unittest.TestCase):
    def test_every_message_arrives_before_the_close(self):
        with quiet(accepting=True) as server, quiet() as client:
            peer = client.connect("127.0.0.1", server.local_port)
            for i in range(20):
                peer.put(b"m%d" % i)
            self.assertTrue(peer.can_put(2))
            self.assertTrue(peer.shutdown())
            self.assertFalse(peer.can_put(2))
            self.assertFalse(peer.put(b"late"))
            got, served = [], []
            for _ in range(MAX_POLLS):
                server.poll(0.01)
                client.poll(0.01)
                served.extend(server.accept())
                for socket in served:
                    got.extend(socket.messages())
                if served and served[0].closed:
                    break
            self.assertEqual(got, [b"m%d" % i for i in range(20)])
            self.assertTrue(served[0].closed)
            self.assertEqual(served[0].info()["close_reason"], ravlin.RC_PEER_CLOSED)


class SessionTest(unittest.TestCase):
    def test_classes_lanes_figures_and_the_orderly_close(self):
        with quiet(sessions=True, accepting=True) as server, quiet(sessions=True) as client:
            peer = client.connect("127.0.0.1", server.local_port)
            reliable = [b"chat %d" % i for i in range(10)] + [b"y" * 1400]
            for message in reliable:
                self.assertTrue(peer.put(message))
            self.assertTrue(peer.put(b"state", ravlin.RD_UNRELIABLE_SEQUENCED, 1))
            self.assertTrue(peer.put(b"event", ravlin.RD_RELIABLE_UNORDERED, 2))
            self.assertFalse(peer.put(b"x", 7, 0))
            self.assertFalse(peer.put(b"x", ravlin.RD_RELIABLE_ORDERED, ravlin.SESSION_LANES))
            got, served = [], []
            for _ in range(MAX_POLLS):
                server.poll(0.01)
                client.poll(0.01)
                served.extend(server.accept())
                for socket in served:
                    got.extend(socket.messages())
                if len(got) >= len(reliable) + 2:
                    break
            self.assertEqual([m for m in got if m not in (b"state", b"event")], reliable)
            self.assertIn(b"event", got)
            info = peer.info()
            self.assertGreater(info["round_trip_time"], 0)
            self.assertGreater(info["packets_sent"], 0)
            self.assertTrue(peer.shutdown())
            for _ in range(MAX_POLLS):
                server.poll(0.01)
                client.poll(0.01)
                if served[0].closed and peer.closed:
                    break
            self.assertEqual(served[0].info()["close_reason"], ravlin.RC_PEER_CLOSED)
            self.assertEqual(peer.info()["close_reason"], ravlin.RC_SHUTDOWN)


class ConnectTest(unittest.TestCase):
    def closed_port(self):
        with quiet(accepting=True) as probe:
            return probe.local_port

    def test_manager_callback_gets_the_refusal(self):
        port = self.closed_port()
        reports = []
        with quiet(on_error=reports.append) as client:
            with self.assertRaises(ravlin.RavlinError):
                client.connect("127.0.0.1", port)
        refused = [r for r in reports if r.area == ravlin.EA_CONNECTION]
        self.assertTrue(refused, reports)
        self.assertNotEqual(refused[0].system_error, 0)
        self.assertEqual(refused[0].code, refused[0].severity | refused[0].area | refused[0].option)

    def test_nonblocking_connect_to_closed_port(self):
        port = self.closed_port()
        reports = []
        with quiet(on_error=reports.append) as client:
            peer = client.connect_nonblocking("127.0.0.1", port, timeout=2.0)
            self.assertIn(peer.info()["state"], (ravlin.RS_CONNECTING, ravlin.RS_CLOSED))
            for _ in range(MAX_POLLS):
                if peer.closed:
                    break
                client.poll(0.01)
            self.assertTrue(peer.closed)
            info = peer.info()
            self.assertEqual((info["state"], info["close_reason"]),
                             (ravlin.RS_CLOSED, ravlin.RC_CONNECT_FAILED))
            self.assertFalse(peer.put(b"x"))
        refused = [r for r in reports if r.area == ravlin.EA_CONNECTION]
        self.assertTrue(refused, reports)
        self.assertNotEqual(refused[0].system_error, 0)
        self.assertEqual(refused[0].code, refused[0].severity | refused[0].area | refused[0].option)

    def test_a_report_names_the_socket_object(self):
        reports = []
        with quiet(accepting=True) as server, quiet(peer_timeout=0.3,
                                                   on_error=reports.append) as client:
            peer = client.connect("127.0.0.1", server.local_port)
            for _ in range(MAX_POLLS):  # the server stays silent
                server.poll(0.005)
                server.accept()
                client.poll(0.005)
                if peer.closed:
                    break
            self.assertTrue(peer.closed)
        timed_out = [r for r in reports if r.option == ravlin.EO_PEER_TIMED_OUT]
        self.assertEqual(len(timed_out), 1, reports)
        self.assertIs(timed_out[0].socket, peer)

    def test_global_callback_takes_what_no_manager_takes(self):
        port = self.closed_port()
        reports = []
        ravlin.set_error_callback(reports.append)
        try:
            with quiet() as client:
                with self.assertRaises(ravlin.RavlinError):
                    client.connect("127.0.0.1", port)
        finally:
            ravlin.set_error_callback(None)
        self.assertTrue(any(r.area == ravlin.EA_CONNECTION and r.text for r in reports))

    def test_refused_settings_and_options(self):
        with self.assertRaises(ravlin.RavlinError):
            ravlin.Manager(max_message_size=70000)
        with quiet() as manager:
            with self.assertRaises(ravlin.RavlinError):
                manager.set_option(ravlin.RO_MAX_PENDING, 0.5)
            manager.set_option(ravlin.RO_CONNECT_TIMEOUT, 2.0)
        with self.assertRaises(ravlin.RavlinError):
            manager.poll()


class KeyTest(unittest.TestCase):
    def test_pair_static_key_pin_and_refusals(self):
        try:
            public, secret = ravlin.generate_key_pair()
        except ravlin.RavlinError:
            self.skipTest("built without sealed sessions")
        self.assertEqual((len(public), len(secret)), (ravlin.KEY_SIZE, ravlin.KEY_SIZE))
        self.assertNotEqual(ravlin.generate_key_pair()[1], secret)
        with quiet() as manager:
            self.assertIsNone(manager.static_key())
            manager.set_static_key(secret)
            self.assertEqual(manager.static_key(), public)
            manager.pin_server_key(public)
            for bad in (b"short", secret + b"x", "a text of thirty-two characters!"):
                with self.assertRaisesRegex(ravlin.RavlinError, "pin_server_key: public"):
                    manager.pin_server_key(bad)
        self.assertEqual(ravlin.RC_HANDSHAKE_FAILED, 8)


class MarshalTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        ravlin.Type("py.Vec", [("float", "x", 0.0, 10.0, 0.5),
                               ("float", "y", -40.0, 40.0, 0.25)]).register()
        cls.player = ravlin.Type("py.Player", [
            ("int", "id", -100, 100), ("uint", "flags", 12), ("uint64", "big", 40),
            ("double", "speed"), ("bool", "alive"), ("string", "name", 16),
            ("type", "pos", "py.Vec"), ("array", "scores", 4, ("int", 0, 255)),
            ("array", "spots", 2, "py.Vec"), ("array", "tags", 2, ("string", 3))]).register()
        ravlin.marshal_startup()

    BYTES = bytes([0x5F, 0x01, 0x2C, 1, 2, 3, 4, 5, 0x3F, 0xF0, 0, 0, 0, 0, 0, 0, 0x01,
                   0x03, 0x61, 0x6E, 0x6E, 0x07, 0x00, 0x98,
                   0x02, 0x0A, 0x14,  # scores 10, 20
                   0x01, 0x02, 0x00, 0xA0,  # one spot (1, 0)
                   0x01, 0x02, 0x6F, 0x6B])  # one tag "ok"

    def test_round_trip_with_exact_bytes(self):
        value = {"id": -5, "flags": 300, "big": 0x0102030405, "speed": 1.0, "alive": True,
                 "name": "ann", "pos": {"x": 3.7, "y": -2.0}, "scores": [10, 20],
                 "spots": [{"x": 1.0, "y": 0.0}], "tags": ["ok"]}
        self.assertEqual(self.player.marshal(value), self.BYTES)
        back, used = self.player.demarshal(self.BYTES + b"rest")
        self.assertEqual(used, len(self.BYTES))
        self.assertEqual(back, dict(value, pos={"x": 3.5, "y": -2.0}))

    def test_schema_text_and_fingerprint(self):
        vec = "py.Vec{float 0..10 step 0.5; float -40..40 step 0.25}"
        text = (f"py.Player{{int -100..100; uint 12; uint64 40; double; bool; string 16; {vec}; "
                f"array 4 of int 0..255; array 2 of {vec}; array 2 of string 3}}")
        self.assertEqual(self.player.schema_text, text)
        fnv = 0xcbf29ce484222325
        for byte in text.encode():
            fnv = ((fnv ^ byte) * 0x100000001b3) % 2**64
        self.assertEqual(self.player.fingerprint, fnv)
        self.assertEqual(ravlin.fingerprint("py.Player"), fnv)
        self.assertEqual(ravlin.schema_text("py.Vec"), vec)

    VALUE = {"id": -5, "flags": 300, "big": 0x0102030405, "speed": 1.0, "alive": True,
             "name": "ann", "pos": {"x": 3.7, "y": -2.0}, "scores": [10, 20],
             "spots": [{"x": 1.0, "y": 0.0}], "tags": ["ok"]}

    def with_value(self, **changes):
        return dict(self.VALUE, **changes)

    def test_failures(self):
        # Each a valid value with one thing wrong, and what the error says of it.
        without_name = dict(self.VALUE)
        del without_name["name"]
        cases = [
            ("value out of range", lambda: self.player.marshal(self.with_value(id=101)),
             r"py\.Player\.id: IntMarshaller argument 101 is out of bounds: \[-100-100\]"),
            ("name too long", lambda: self.player.marshal(self.with_value(name="x" * 17)),
             r"py\.Player\.name: 17 bytes, at most 16"),
            ("truncated bytes", lambda: self.player.demarshal(self.BYTES[:-1]),
             r"py\.Player: 34 bytes hold no whole value"),
            ("unknown nested type", lambda: ravlin.Type("py.Bad", [("type", "t", "py.None")]),
             r"py\.None"),
            ("bad bit count", lambda: ravlin.Type("py.Bits", [("uint", "u", 65)]), r"65"),
            ("too many elements", lambda: self.player.marshal(self.with_value(scores=[1] * 5)),
             r"py\.Player\.scores: 5 elements, at most 4"),
            ("element out of range", lambda: self.player.marshal(self.with_value(scores=[256])),
             r"py\.Player\.scores\[0\]: IntMarshaller argument 256 is out of bounds"),
            ("nested member out of range",
             lambda: self.player.marshal(self.with_value(pos={"x": 11.0, "y": 0.0})),
             r"py\.Player\.pos\.x: FloatMarshaller argument 11\.000000 is out of bounds"),
            ("unregistered type", lambda: ravlin.schema_text("py.Nothing"), r"py\.Nothing"),
            ("unknown key", lambda: self.player.marshal(self.with_value(playerID=1)),
             r"py\.Player: unknown member 'playerID'"),
            ("missing key", lambda: self.player.marshal(without_name),
             r"py\.Player: member 'name' is missing"),
            ("unknown nested key",
             lambda: self.player.marshal(self.with_value(pos={"x": 1.0, "y": 0.0, "z": 0.0})),
             r"py\.Player\.pos: unknown member 'z'"),
            ("missing key of an element",
             lambda: self.player.marshal(self.with_value(spots=[{"x": 1.0}])),
             r"py\.Player\.spots\[0\]: member 'y' is missing"),
            ("not a dict", lambda: self.player.marshal([1, 2]),
             r"py\.Player: the value must be a dict"),
            ("float for an int", lambda: self.player.marshal(self.with_value(id=1.5)),
             r"py\.Player\.id: a int member takes an int, not float 1\.5"),
            ("str for an int", lambda: self.player.marshal(self.with_value(flags="3")),
             r"py\.Player\.flags: a uint member takes an int, not str"),
            ("int wider than the member", lambda: self.player.marshal(self.with_value(id=2**32)),
             r"py\.Player\.id: 4294967296 does not fit the int member"),
            ("negative for a uint64", lambda: self.player.marshal(self.with_value(big=-1)),
             r"py\.Player\.big: -1 does not fit the uint64 member"),
            ("str for a double", lambda: self.player.marshal(self.with_value(speed="fast")),
             r"py\.Player\.speed: a double member takes a number, not str"),
            ("int for a bool", lambda: self.player.marshal(self.with_value(alive=2)),
             r"py\.Player\.alive: a bool member takes True or False, not int 2"),
            ("int for a string", lambda: self.player.marshal(self.with_value(name=5)),
             r"py\.Player\.name: a string member takes str or bytes, not int"),
            ("zero byte in a string", lambda: self.player.marshal(self.with_value(name="a\0b")),
             r"py\.Player\.name: a zero byte cannot travel"),
            ("str for an array", lambda: self.player.marshal(self.with_value(scores="ab")),
             r"py\.Player\.scores: the value must be a list, not str"),
            ("float in an int array", lambda: self.player.marshal(self.with_value(scores=[1.0])),
             r"py\.Player\.scores\[0\]: a int member takes an int, not float"),
            ("int for a nested type", lambda: self.player.marshal(self.with_value(pos=3)),
             r"py\.Player\.pos: the value must be a dict, not int"),
            ("str to demarshal", lambda: self.player.demarshal("bytes"),
             r"py\.Player: demarshal takes bytes, not str"),
        ]
        for label, call, text in cases:
            with self.subTest(label), self.assertRaisesRegex(ravlin.RavlinError, text):
                call()

    def test_marshal_before_startup_says_so(self):
        early = ravlin.Type("py.Early", [("int", "a", 0, 1)])
        for call in (lambda: early.marshal({"a": 1}), lambda: early.demarshal(b"\x01")):
            with self.assertRaisesRegex(ravlin.RavlinError, r"py\.Early: the type is not "
                                        r"registered: call register\(\), then marshal_startup"):
                call()
        early.register()
        for call in (lambda: early.marshal({"a": 1}), lambda: early.demarshal(b"\x01")):
            with self.assertRaisesRegex(ravlin.RavlinError, r"py\.Early: the type is not "
                                        r"resolved yet: call marshal_startup\(\)"):
                call()
        ravlin.marshal_startup()
        self.assertEqual(early.marshal({"a": 1}), b"\x01")

    def test_descriptions_no_value_fits_are_refused_when_added(self):
        cases = [
            ("uint of 0 bits", [("uint", "u", 0)], r"\[1-32\]"),
            ("uint of 33 bits", [("uint", "u", 33)], r"\[1-32\]"),
            ("uint64 of 0 bits", [("uint64", "u", 0)], r"\[1-64\]"),
            ("int with min above max", [("int", "i", 5, 3)], "min is above max"),
            ("array of 0-bit uints", [("array", "a", 2, ("uint", 0))], r"\[1-32\]"),
            ("array of empty ints", [("array", "a", 2, ("int", 5, 3))], "min is above max"),
        ]
        for label, members, reason in cases:
            with self.subTest(label), self.assertRaisesRegex(ravlin.RavlinError, reason):
                ravlin.Type("py.Refused", members)
        # A type without members marshals nothing: refused before it can be registered.
        with self.assertRaises(ravlin.RavlinError):
            ravlin.Type("py.Bare", []).register()

    def test_unresolvable_registration_fails_startup(self):
        ravlin.Type("py.Lonely", [("int", "a", 0, 1)])
        orphan = ravlin._lib.ravlin_type_create(b"py.Orphan", 4)
        ravlin._check(ravlin._lib.ravlin_type_add_type(orphan, b"py.Nowhere", b"n", 0))
        ravlin._check(ravlin._lib.ravlin_type_register(orphan, 0))
        with self.assertRaisesRegex(ravlin.RavlinError, "py.Nowhere"):
            ravlin.marshal_startup()


class HostFiguresTest(unittest.TestCase):
    """The next deadline, the path figures and the send backlog, through the module."""

    def test_next_deadline_path_figures_and_backlog(self):
        with quiet(accepting=True) as server, quiet(keep_alive_interval=0.5) as client, \
                quiet(reliable=False, accepting=True) as udp_server, quiet(reliable=False) as udp:
            self.assertIsNone(server.next_deadline())
            peer = client.connect("127.0.0.1", server.local_port)
            served = []
            for _ in range(MAX_POLLS):
                server.poll(0.01)
                client.poll(0.01)
                served.extend(server.accept())
                if served:
                    break
            self.assertLessEqual(client.next_deadline(), 0.5)
            self.assertGreaterEqual(client.next_deadline(), 0.0)
            self.assertGreater(peer.info()["round_trip_time"], -1.0 if os.name == "nt" else 0.0)
            udp_peer = udp.connect("127.0.0.1", udp_server.local_port)
            self.assertEqual(udp_peer.info()["round_trip_time"], -1.0)
            self.assertEqual(udp_peer.info()["packets_retransmitted"], -1)
            client.set_option(ravlin.RO_SEND_BACKLOG, 100000)
            for i in range(200):  # far beyond the queue's default room
                self.assertTrue(peer.put(b"backlogged %d" % i))


class ArgumentTest(unittest.TestCase):
    """Every argument of the wrong type or out of range is refused with RavlinError before it
    reaches the library, where ctypes would take an int modulo its field's width."""

    def test_each_bad_argument_is_refused_by_name(self):
        with quiet() as manager:
            peer = manager.connect_nonblocking("127.0.0.1", 9, timeout=0.1)
            cases = [
                ("port above 65535", lambda: ravlin.Manager(port=70000),
                 r"port 70000 is out of bounds: \[0-65535\]"),
                ("negative port", lambda: ravlin.Manager(port=-1), r"port -1 is out of bounds"),
                ("port as a str", lambda: ravlin.Manager(port="80"),
                 r"port must be an integer, not str"),
                ("port as a float", lambda: ravlin.Manager(port=80.0),
                 r"port must be an integer, not float"),
                ("max_message_size of 2**32", lambda: ravlin.Manager(max_message_size=2**32),
                 r"max_message_size 4294967296 is out of bounds: \[0-4294967295\]"),
                ("negative max_message_count", lambda: ravlin.Manager(max_message_count=-1),
                 r"max_message_count -1 is out of bounds"),
                ("queue_size of 2**40", lambda: ravlin.Manager(queue_size=2**40),
                 r"queue_size 1099511627776 is out of bounds"),
                ("reliable as a str", lambda: ravlin.Manager(reliable="yes"),
                 r"reliable must be True or False, not str"),
                ("accepting as 2", lambda: ravlin.Manager(accepting=2),
                 r"accepting must be True or False, not int 2"),
                ("peer_timeout as a str", lambda: ravlin.Manager(peer_timeout="1"),
                 r"peer_timeout must be a number, not str"),
                ("keep_alive_interval NaN", lambda: ravlin.Manager(keep_alive_interval=math.nan),
                 r"keep_alive_interval must be a number, not NaN"),
                ("on_error not callable", lambda: ravlin.Manager(on_error=5),
                 r"on_error must be callable or None"),
                ("poll timeout as a str", lambda: manager.poll("1"),
                 r"poll: timeout must be a number, not str"),
                ("poll max_active above the bound", lambda: manager.poll(0, 2**31),
                 r"poll: max_active 2147483648 is out of bounds: \[0-65536\]"),
                ("negative accept count", lambda: manager.accept(-1),
                 r"accept: count -1 is out of bounds"),
                ("connect port 70000", lambda: manager.connect("127.0.0.1", 70000),
                 r"connect: port 70000 is out of bounds: \[1-65535\]"),
                ("connect port 0", lambda: manager.connect("127.0.0.1", 0),
                 r"connect: port 0 is out of bounds"),
                ("connect host as bytes", lambda: manager.connect(b"127.0.0.1", 80),
                 r"connect: host must be a str, not bytes"),
                ("non-blocking port 2**16", lambda: manager.connect_nonblocking("::1", 2**16),
                 r"connect_nonblocking: port 65536 is out of bounds"),
                ("non-blocking timeout as None",
                 lambda: manager.connect_nonblocking("::1", 80, None),
                 r"connect_nonblocking: timeout must be a number, not NoneType"),
                ("option 2**31", lambda: manager.set_option(2**31, 1.0),
                 r"set_option: option 2147483648 is out of bounds"),
                ("option value as a str", lambda: manager.set_option(ravlin.RO_MAX_PENDING, "9"),
                 r"set_option: value must be a number, not str"),
                ("can_put of -1", lambda: peer.can_put(-1), r"can_put: size -1 is out of bounds"),
                ("can_put of a float", lambda: peer.can_put(1.0),
                 r"can_put: size must be an integer, not float"),
                ("put an int", lambda: peer.put(5), r"a message must be bytes.*not int 5"),
                ("put a str", lambda: peer.put("text"), r"a message must be bytes.*not str"),
                ("put None", lambda: peer.put(None), r"a message must be bytes.*not NoneType"),
                ("notify not callable", lambda: peer.set_notify("x"),
                 r"set_notify: callback must be callable or None"),
                ("error callback not callable", lambda: ravlin.set_error_callback(1),
                 r"set_error_callback: callback must be callable or None"),
                ("error_text of 2**31", lambda: ravlin.error_text(2**31),
                 r"error_text: code 2147483648 is out of bounds"),
                ("schema_text of bytes", lambda: ravlin.schema_text(b"py.Vec"),
                 r"schema_text: type_name must be a str, not bytes"),
                ("fingerprint of None", lambda: ravlin.fingerprint(None),
                 r"fingerprint: type_name must be a str, not NoneType"),
                ("type name as bytes", lambda: ravlin.Type(b"py.B", [("int", "a", 0, 1)]),
                 r"Type: name must be a str, not bytes"),
                ("members not a list", lambda: ravlin.Type("py.M", ("int", "a", 0, 1)),
                 r"py\.M: a member is a tuple"),
                ("member without a name", lambda: ravlin.Type("py.M", [("int",)]),
                 r"py\.M: a member is a tuple \(kind, name, \.\.\.\)"),
                ("unknown member kind", lambda: ravlin.Type("py.M", [("short", "a")]),
                 r"unknown member kind short"),
                ("too few parameters", lambda: ravlin.Type("py.M", [("int", "a", 0)]),
                 r"py\.M\.a: a int member takes min, max after its name"),
                ("int range beyond 32 bits", lambda: ravlin.Type("py.M", [("int", "a", 0, 2**31)]),
                 r"py\.M\.a: max 2147483648 is out of bounds"),
                ("float bound for an int", lambda: ravlin.Type("py.M", [("int", "a", 0.5, 9)]),
                 r"py\.M\.a: min must be an integer, not float"),
                ("bits of 2**32", lambda: ravlin.Type("py.M", [("uint", "a", 2**32)]),
                 r"py\.M\.a: bits 4294967296 is out of bounds"),
                ("negative max_len", lambda: ravlin.Type("py.M", [("string", "a", -1)]),
                 r"py\.M\.a: max_len -1 is out of bounds"),
                ("precision as a str",
                 lambda: ravlin.Type("py.M", [("float", "a", 0, 1, "0.1")]),
                 r"py\.M\.a: precision must be a number, not str"),
                ("max_count of 2**32",
                 lambda: ravlin.Type("py.M", [("array", "a", 2**32, ("int", 0, 1))]),
                 r"py\.M\.a: max_count 4294967296 is out of bounds"),
                ("element bound beyond 32 bits",
                 lambda: ravlin.Type("py.M", [("array", "a", 2, ("int", 0, 2**40))]),
                 r"py\.M\.a element: max 1099511627776 is out of bounds"),
                ("element not a kind", lambda: ravlin.Type("py.M", [("array", "a", 2, 5)]),
                 r"an array element must be a type name or a tuple"),
                ("register id 2**31",
                 lambda: ravlin.Type("py.Id", [("int", "a", 0, 1)]).register(2**31),
                 r"py\.Id: id 2147483648 is out of bounds"),
            ]
            for label, call, text in cases:
                with self.subTest(label), self.assertRaisesRegex(ravlin.RavlinError, text):
                    call()

    def test_bytes_like_messages_are_sent(self):
        with quiet(accepting=True) as server, quiet() as client:
            peer = client.connect("127.0.0.1", server.local_port)
            sent = [b"bytes", bytearray(b"bytearray"), memoryview(b"memoryview")]
            for message in sent:
                self.assertTrue(peer.put(message))
            got, served = [], []
            for _ in range(MAX_POLLS):
                client.poll(0.01)
                server.poll(0.01)
                served.extend(server.accept())
                for socket in served:
                    got.extend(socket.messages())
                if len(got) == len(sent):
                    break
            self.assertEqual(got, [bytes(m) for m in sent])


class BindingTest(unittest.TestCase):
    def test_every_function_of_the_c_header_is_declared(self):
        header = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "include",
                              "ravlin", "ravlin_c.h")
        with open(header) as f:
            names = re.findall(r"RAVLIN_API[^;(]*?\b(ravlin_\w+)\s*\(", f.read())
        self.assertGreater(len(names), 0)
        for name in names:
            with self.subTest(name):
                # ctypes' default would pass and return plain ints, cutting pointers to 32 bits.
                self.assertIsNotNone(getattr(ravlin._lib, name).argtypes)


if __name__ == "__main__":
    unittest.main()
