"""Ravlin from Python: two managers on loopback, and a marshalled dict."""
import ravlin

# [echo]
with ravlin.Manager(accepting=True) as server, ravlin.Manager() as client:
    peer = client.connect("127.0.0.1", server.local_port)
    peer.put(b"hello")
    served, reply = [], None
    for _ in range(200):  # every wait is bounded
        server.poll(0.01)
        served += server.accept()
        for socket in served:
            for message in socket.messages():
                socket.put(message.upper())
        client.poll(0.01)
        reply = next(peer.messages(), None)
        if reply is not None:
            break
    print(reply)  # b'HELLO'
# [/echo]
assert reply == b"HELLO"

# [marshal]
ravlin.Type("Vec", [("float", "x", -100.0, 100.0, 0.01),
                    ("float", "y", -100.0, 100.0, 0.01)]).register()
player = ravlin.Type("Player", [("int", "id", 0, 1000000), ("type", "pos", "Vec"),
                                ("string", "name", 16)]).register()
ravlin.marshal_startup()

data = player.marshal({"id": 7, "pos": {"x": 1.5, "y": -2.0}, "name": "ann"})
value, used = player.demarshal(data)
print(data.hex(" "), value)
# [/marshal]
assert used == len(data) == 11 and value["name"] == "ann" and value["id"] == 7
