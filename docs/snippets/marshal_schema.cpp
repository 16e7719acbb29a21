// A bounded array member, and the fingerprint handshake that keeps two hosts from reading
// each other's bytes with different descriptions.
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include <ravlin/ravlin.h>

// [array]
struct Waypoint {
    int x, y;
};
struct Route {
    unsigned int stops;  // how many of `points` are in use
    Waypoint points[8];
    float speed;
};

class WaypointMarshal : public marshaller::TypeMarshal {
  public:
    WaypointMarshal() : TypeMarshal("Waypoint") {
        description()
            .addInt("x", offsetof(Waypoint, x), -5000, 5000)   // 2 bytes
            .addInt("y", offsetof(Waypoint, y), -5000, 5000);  // 2 bytes
    }
    void construct(void* p) override { new (p) Waypoint(); }
    void destruct(void*) override {}
};

// On the wire: the count in 1 byte (8 needs no more), then `stops` waypoints, then the speed.
class RouteMarshal : public marshaller::TypeMarshal {
  public:
    RouteMarshal() : TypeMarshal("Route") {
        description()
            .addArray("Waypoint", "points", offsetof(Route, points), sizeof(Waypoint), 8,
                      offsetof(Route, stops))
            .addFloat("speed", offsetof(Route, speed), 0.0f, 50.0f, 0.25f);
    }
    void construct(void* p) override { new (p) Route(); }
    void destruct(void*) override {}
};
// [/array]

WaypointMarshal waypointMarshal;
RouteMarshal routeMarshal;

// [schema]
void print_schema() {
    IMarshalManager* types = IMarshalManager::instance();
    // Route{array 8 of Waypoint{int -5000..5000; int -5000..5000}; float 0..50 step 0.25}
    std::printf("%s\n", types->schemaText("Route").c_str());
    std::printf("%016llx\n", static_cast<unsigned long long>(types->fingerprint("Route")));
}
// [/schema]

// [handshake]
// The first message on every connection, both ways: for each type this host will send or
// receive, its name (a length byte and the letters) and its fingerprint's 8 bytes.
const char* const sharedTypes[] = {"Waypoint", "Route"};

bool send_fingerprints(ISocket* peer) {
    unsigned char message[256];
    Block out(message, sizeof message);
    for (const char* name : sharedTypes) {
        const auto length = static_cast<unsigned char>(std::strlen(name));
        unsigned char fingerprint[8];
        IMarshalManager::instance()->fingerprintBytes(name, fingerprint);
        out.write(&length, 1);
        out.write(name, length);
        out.write(fingerprint, 8);
    }
    return !out.eof() && peer->put_message(out.begin(), out.pos()) >= 0;
}

// Empty when the peer describes every type it named as this host does; otherwise why not.
std::string check_fingerprints(const unsigned char* message, unsigned int size) {
    IMarshalManager* types = IMarshalManager::instance();
    unsigned int at = 0;
    while (at < size) {
        const unsigned int length = message[at];
        if (size - at < 1 + length + 8) return "the peer's fingerprints are cut short";
        const std::string name(reinterpret_cast<const char*>(message + at + 1), length);
        if (types->marshallerByName(name.c_str()) == nullptr) {
            return "the peer uses type " + name + ", which this host does not know";
        }
        unsigned char ours[8];
        types->fingerprintBytes(name.c_str(), ours);
        if (std::memcmp(ours, message + at + 1 + length, 8) != 0) {
            return "the peer describes type " + name + " differently";
        }
        at += 1 + length + 8;
    }
    return "";
}

// A peer whose descriptions differ is refused before any of its data is read.
bool accept_peer(ISocket* peer, const unsigned char* first, unsigned int size) {
    const std::string mismatch = check_fingerprints(first, size);
    if (mismatch.empty()) return true;
    std::fprintf(stderr, "refusing peer: %s\n", mismatch.c_str());
    delete peer;  // closes the connection
    return false;
}
// [/handshake]

int main() {
    IMarshalManager* types = IMarshalManager::instance();
    types->registerMarshaller("Waypoint", 0, &waypointMarshal);
    types->registerMarshaller("Route", 0, &routeMarshal);
    if (IMarshalManager::startup() != nullptr) return 1;
    print_schema();
    (void)&send_fingerprints;
    (void)&accept_peer;
    // What this host would send describes its own types exactly as it does.
    unsigned char message[64] = {5, 'R', 'o', 'u', 't', 'e'};
    types->fingerprintBytes("Route", message + 6);
    if (!check_fingerprints(message, 14).empty()) return 1;
    message[13] ^= 1;
    return check_fingerprints(message, 14).empty() ? 1 : 0;
}
