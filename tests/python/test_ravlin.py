"""The Python module over the C interface: echo over TCP and UDP, a non-blocking
connect to a closed port, error callbacks, a marshal round trip with its exact
bytes, and the errors the module raises."""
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
                with self.assertRaises(ValueError):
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

    def test_failures(self):
        cases = [
            ("value out of range", lambda: self.player.marshal({"id": 101})),
            ("name too long", lambda: self.player.marshal({"name": "x" * 17})),
            ("truncated bytes", lambda: self.player.demarshal(self.BYTES[:-1])),
            ("unknown nested type", lambda: ravlin.Type("py.Bad", [("type", "t", "py.None")])),
            ("bad bit count", lambda: ravlin.Type("py.Bits", [("uint", "u", 65)])),
            ("too many elements", lambda: self.player.marshal({"scores": [1] * 5})),
            ("element out of range", lambda: self.player.marshal({"scores": [256]})),
            ("unregistered type", lambda: ravlin.schema_text("py.Nothing")),
        ]
        for label, call in cases:
            with self.subTest(label), self.assertRaises(ravlin.RavlinError):
                call()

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
