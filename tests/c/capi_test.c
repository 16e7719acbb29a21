/* The C interface from a C99 program: echo over TCP and UDP on loopback, a
 * non-blocking connect to a closed port, error callbacks with user data, a
 * marshal round trip of a nested structure with its exact bytes, and every
 * function's refusal of null pointers and wrong handles. */
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <ravlin/ravlin_c.h>

static int failures = 0;

#define CHECK(cond)                                                                           \
    do {                                                                                      \
        if (!(cond)) {                                                                        \
            ++failures;                                                                       \
            fprintf(stderr, "%s:%d: %s failed (last error: %s)\n", __FILE__, __LINE__, #cond, \
                    ravlin_last_error());                                                     \
        }                                                                                     \
    } while (0)

/* Polls are 10 ms each: every wait below ends within this many. */
#define MAX_POLLS 500

static ravlin_manager* open_manager(int reliable, int accepting) {
    ravlin_settings settings;
    ravlin_settings_init(&settings);
    settings.reliable = reliable;
    settings.accepting = accepting;
    settings.debug = 0;
    return ravlin_manager_create(&settings);
}

/* Serves `server` once: takes new peers in and sends back what they sent. */
static void echo_once(ravlin_manager* server, ravlin_socket** peers, int* peer_count) {
    ravlin_socket* active[8];
    int i;
    int n = ravlin_manager_poll(server, 0.01, active, 8);
    CHECK(n >= 0);
    while (*peer_count < 4 && ravlin_manager_accept(server, &peers[*peer_count], 1) == 1) {
        ++*peer_count;
    }
    for (i = 0; i < *peer_count; ++i) {
        char message[64];
        int len;
        /* A message is taken only while its reply fits, so the reply is never refused. */
        while (ravlin_socket_can_put(peers[i], sizeof message) == 1 &&
               (len = ravlin_socket_get_message(peers[i], message, sizeof message)) >= 0) {
            if (len > 0) CHECK(ravlin_socket_put_message(peers[i], message, (unsigned)len) == len);
        }
    }
}

static void test_echo(int reliable) {
    static const char* const sent[] = {"hello", "ravlin", "goodbye"};
    ravlin_socket* peers[4];
    int peer_count = 0;
    int back = 0;
    int polls;
    int i;
    unsigned int ipv4 = 0;
    unsigned short port = 0;
    int family = 0;
    unsigned char address[16];
    ravlin_manager* server = open_manager(reliable, 1);
    ravlin_manager* client = open_manager(reliable, 0);
    ravlin_socket* socket = NULL;
    CHECK(server != NULL && client != NULL);
    if (server == NULL || client == NULL) return;
    CHECK(ravlin_manager_local_port(server) > 0);
    CHECK(ravlin_manager_connect(client, "127.0.0.1",
                                 (unsigned short)ravlin_manager_local_port(server), &socket) == 1);
    CHECK(socket != NULL);
    if (socket != NULL) {
        CHECK(ravlin_socket_address(socket, &ipv4, &port) == RAVLIN_C_OK);
        CHECK(ipv4 == 0x7F000001u && port == ravlin_manager_local_port(server));
        CHECK(ravlin_socket_peer_address(socket, &family, address, &port) == RAVLIN_C_OK);
        CHECK(family == 4 && memcmp(address, "\x7F\0\0\x01", 4) == 0 &&
              port == ravlin_manager_local_port(server));
        for (i = 0; i < 3; ++i) {
            CHECK(ravlin_socket_put_message(socket, sent[i], (unsigned)strlen(sent[i])) ==
                  (int)strlen(sent[i]));
        }
        for (polls = 0; polls < MAX_POLLS && back < 3; ++polls) {
            ravlin_socket* active[1];
            char message[64];
            int len;
            echo_once(server, peers, &peer_count);
            CHECK(ravlin_manager_poll(client, 0.01, active, 1) >= 0);
            while ((len = ravlin_socket_get_message(socket, message, sizeof message)) >= 0) {
                if (len == 0) continue; /* a keep-alive, or the UDP hello's answer */
                CHECK(back < 3 && len == (int)strlen(sent[back]) &&
                      memcmp(message, sent[back], (size_t)len) == 0);
                ++back;
            }
        }
        CHECK(back == 3);
        CHECK(ravlin_socket_is_closed(socket) == 0);
        CHECK(ravlin_socket_delete(socket) == RAVLIN_C_OK);
    }
    CHECK(peer_count == 1);
    for (i = 0; i < peer_count; ++i) CHECK(ravlin_socket_delete(peers[i]) == RAVLIN_C_OK);
    CHECK(ravlin_manager_dispose(client) == RAVLIN_C_OK);
    CHECK(ravlin_manager_dispose(server) == RAVLIN_C_OK);
}

typedef struct Reports {
    int count;
    int connection_errors;
    int system_error;
    const char* tag;
} Reports;

static void count_report(const ravlin_error_report* report, void* user) {
    Reports* reports = (Reports*)user;
    ++reports->count;
    CHECK(report->text != NULL && report->text[0] != '\0');
    CHECK(report->code == (report->severity | report->area | report->option));
    if (report->area == RAVLIN_EA_CONNECTION && report->severity >= RAVLIN_ES_ERROR) {
        ++reports->connection_errors;
        reports->system_error = report->system_error;
    }
}

/* The manager's own callback gets the refusal's report with its user data. */
static void test_connect_refused(void) {
    Reports reports = {0, 0, 0, "manager"};
    Reports global = {0, 0, 0, "global"};
    ravlin_settings settings;
    ravlin_manager* probe = open_manager(1, 1);
    ravlin_manager* client;
    ravlin_socket* socket = NULL;
    unsigned short closed_port;
    CHECK(probe != NULL);
    if (probe == NULL) return;
    /* A port that was just free and is closed again. */
    closed_port = (unsigned short)ravlin_manager_local_port(probe);
    ravlin_manager_dispose(probe);

    ravlin_set_error_callback(count_report, &global);
    ravlin_settings_init(&settings);
    settings.debug = 0;
    settings.error_callback = count_report;
    settings.error_user = &reports;
    client = ravlin_manager_create(&settings);
    CHECK(client != NULL);
    if (client == NULL) return;
    CHECK(ravlin_manager_connect(client, "127.0.0.1", closed_port, &socket) == -1);
    CHECK(socket == NULL);
    CHECK(reports.connection_errors >= 1 && reports.system_error != 0);
    CHECK(global.connection_errors == 0); /* the manager's own callback took them */
    ravlin_manager_dispose(client);

    /* Without a callback of its own, a manager's reports go to the global one. */
    client = open_manager(1, 0);
    CHECK(client != NULL);
    if (client != NULL) {
        CHECK(ravlin_manager_connect(client, "127.0.0.1", closed_port, &socket) == -1);
        CHECK(socket == NULL);
        CHECK(global.connection_errors >= 1);
        ravlin_manager_dispose(client);
    }
    ravlin_set_error_callback(NULL, NULL);
}

/* Over TCP the connect returns at once; the refusal closes the socket later,
 * and the manager's callback gets the report. */
static void test_nonblocking_connect_refused(void) {
    Reports reports = {0, 0, 0, "manager"};
    ravlin_settings settings;
    ravlin_manager* probe = open_manager(1, 1);
    ravlin_manager* client;
    ravlin_socket* socket = NULL;
    ravlin_socket_info info;
    unsigned short closed_port;
    int polls;
    CHECK(probe != NULL);
    if (probe == NULL) return;
    closed_port = (unsigned short)ravlin_manager_local_port(probe);
    ravlin_manager_dispose(probe);

    ravlin_settings_init(&settings);
    settings.debug = 0;
    settings.error_callback = count_report;
    settings.error_user = &reports;
    client = ravlin_manager_create(&settings);
    CHECK(client != NULL);
    if (client == NULL) return;
    CHECK(ravlin_manager_connect_nonblocking(client, "127.0.0.1", closed_port, 2.0, &socket) == 1);
    CHECK(socket != NULL);
    if (socket != NULL) {
        memset(&info, 0, sizeof info);
        info.size = sizeof info;
        CHECK(ravlin_socket_get_info(socket, &info) == 1);
        CHECK(info.state == RAVLIN_RS_CONNECTING || info.state == RAVLIN_RS_CLOSED);
        for (polls = 0; polls < MAX_POLLS && ravlin_socket_is_closed(socket) == 0; ++polls) {
            ravlin_socket* active[1];
            CHECK(ravlin_manager_poll(client, 0.01, active, 1) >= 0);
        }
        CHECK(ravlin_socket_is_closed(socket) == 1);
        CHECK(ravlin_socket_get_info(socket, &info) == 1);
        CHECK(info.state == RAVLIN_RS_CLOSED && info.close_reason == RAVLIN_RC_CONNECT_FAILED);
        CHECK(ravlin_socket_put_message(socket, "x", 1) == -1);
        CHECK(ravlin_socket_can_put(socket, 1) == 0);
        CHECK(ravlin_socket_delete(socket) == RAVLIN_C_OK);
    }
    CHECK(reports.connection_errors >= 1);
    ravlin_manager_dispose(client);
}

typedef struct Activity {
    ravlin_socket* socket;
    int calls;
} Activity;

static void note_activity(ravlin_socket* socket, void* user) {
    Activity* activity = (Activity*)user;
    CHECK(socket == activity->socket);
    ++activity->calls;
}

typedef struct TimedOut {
    ravlin_socket* expected;
    int matched;
} TimedOut;

static void note_time_out(const ravlin_error_report* report, void* user) {
    TimedOut* timed_out = (TimedOut*)user;
    if (report->option == RAVLIN_EO_PEER_TIMED_OUT && report->socket == timed_out->expected) {
        ++timed_out->matched;
    }
}

/* A report about a socket names the handle the host holds; a socket with a
 * notify callback is told of its activity instead of being listed by poll. */
static void test_socket_callbacks(void) {
    TimedOut timed_out = {NULL, 0};
    Activity activity = {NULL, 0};
    ravlin_settings settings;
    ravlin_manager* server = open_manager(1, 1);
    ravlin_manager* client;
    ravlin_socket* peer = NULL;
    ravlin_socket* socket = NULL;
    int polls;
    CHECK(server != NULL);
    if (server == NULL) return;
    ravlin_settings_init(&settings);
    settings.debug = 0;
    settings.peer_timeout = 0.3;
    settings.error_callback = note_time_out;
    settings.error_user = &timed_out;
    client = ravlin_manager_create(&settings);
    CHECK(client != NULL);
    if (client == NULL) return;
    CHECK(ravlin_manager_connect(client, "127.0.0.1",
                                 (unsigned short)ravlin_manager_local_port(server), &socket) == 1);
    timed_out.expected = socket;
    activity.socket = socket;
    CHECK(ravlin_socket_set_notify(socket, note_activity, &activity) == RAVLIN_C_OK);
    for (polls = 0; polls < MAX_POLLS && (peer == NULL || activity.calls == 0); ++polls) {
        ravlin_socket* active[2];
        CHECK(ravlin_manager_poll(server, 0.01, active, 2) >= 0);
        if (peer == NULL && ravlin_manager_accept(server, &peer, 1) == 1) {
            CHECK(ravlin_socket_put_message(peer, "ping", 4) == 4);
        }
        CHECK(ravlin_manager_poll(client, 0.01, active, 2) == 0); /* told, not listed */
    }
    CHECK(activity.calls >= 1);
    /* The server stays silent from now on: the client's peer times out. */
    for (polls = 0; polls < MAX_POLLS && ravlin_socket_is_closed(socket) == 0; ++polls) {
        ravlin_socket* active[2];
        CHECK(ravlin_manager_poll(client, 0.01, active, 2) >= 0);
    }
    CHECK(ravlin_socket_is_closed(socket) == 1);
    CHECK(timed_out.matched == 1);
    CHECK(ravlin_socket_delete(socket) == RAVLIN_C_OK);
    if (peer != NULL) CHECK(ravlin_socket_delete(peer) == RAVLIN_C_OK);
    ravlin_manager_dispose(client);
    ravlin_manager_dispose(server);
}

typedef struct Accepting {
    ravlin_manager* server;
    int calls;
} Accepting;

static void accept_on_activity(ravlin_socket* socket, void* user) {
    Accepting* accepting = (Accepting*)user;
    ravlin_socket* fresh[8];
    (void)socket;
    ++accepting->calls;
    CHECK(ravlin_manager_accept(accepting->server, fresh, 8) == 0);
    /* Polling again or disposing from inside the poll is refused. */
    CHECK(ravlin_manager_poll(accepting->server, 0.0, fresh, 8) == RAVLIN_C_INVALID);
    CHECK(ravlin_manager_dispose(accepting->server) == RAVLIN_C_INVALID);
}

/* A notify callback may accept during the poll that calls it: the sockets that
 * poll lists are still the ones that had activity. It may not poll or dispose. */
static void test_accept_inside_a_notify(void) {
    ravlin_manager* server = open_manager(1, 1);
    ravlin_manager* client = open_manager(1, 0);
    ravlin_socket* to[2] = {NULL, NULL};
    ravlin_socket* peers[2] = {NULL, NULL};
    Accepting accepting = {NULL, 0};
    int count = 0;
    int listed_with_notify = 0;
    int polls;
    int i;
    CHECK(server != NULL && client != NULL);
    if (server == NULL || client == NULL) return;
    accepting.server = server;
    for (i = 0; i < 2; ++i) {
        CHECK(ravlin_manager_connect(client, "127.0.0.1",
                                     (unsigned short)ravlin_manager_local_port(server),
                                     &to[i]) == 1);
    }
    for (polls = 0; polls < MAX_POLLS && count < 2; ++polls) {
        ravlin_socket* active[2];
        ravlin_manager_poll(server, 0.01, active, 2);
        count += ravlin_manager_accept(server, &peers[count], 2 - count);
    }
    CHECK(count == 2);
    if (count == 2) {
        CHECK(ravlin_socket_set_notify(peers[1], accept_on_activity, &accepting) == RAVLIN_C_OK);
        for (polls = 0; polls < MAX_POLLS && listed_with_notify == 0; ++polls) {
            ravlin_socket* active[2] = {NULL, NULL};
            int before = accepting.calls;
            int n;
            CHECK(ravlin_socket_put_message(to[0], "a", 1) == 1);
            CHECK(ravlin_socket_put_message(to[1], "b", 1) == 1);
            ravlin_manager_poll(client, 0.01, active, 2);
            n = ravlin_manager_poll(server, 0.05, active, 2);
            if (n == 1 && accepting.calls > before) {
                CHECK(active[0] == peers[0]);
                ++listed_with_notify;
            }
            while (ravlin_socket_get_message(peers[0], active, sizeof active) >= 0) {
            }
            while (ravlin_socket_get_message(peers[1], active, sizeof active) >= 0) {
            }
        }
        CHECK(listed_with_notify == 1);
    }
    for (i = 0; i < 2; ++i) {
        if (to[i] != NULL) ravlin_socket_delete(to[i]);
        if (peers[i] != NULL) ravlin_socket_delete(peers[i]);
    }
    ravlin_manager_dispose(client);
    ravlin_manager_dispose(server);
}

/* A socket the host still holds when its manager goes reads closed, and its
 * handle is still released by ravlin_socket_delete. */
static void test_dispose_with_sockets(void) {
    ravlin_manager* server = open_manager(1, 1);
    ravlin_manager* client = open_manager(1, 0);
    ravlin_socket* socket = NULL;
    ravlin_socket_info info;
    CHECK(server != NULL && client != NULL);
    if (server == NULL || client == NULL) return;
    CHECK(ravlin_manager_connect(client, "127.0.0.1",
                                 (unsigned short)ravlin_manager_local_port(server), &socket) == 1);
    CHECK(ravlin_manager_dispose(client) == RAVLIN_C_OK);
    if (socket != NULL) {
        CHECK(ravlin_socket_is_closed(socket) == 1);
        CHECK(ravlin_socket_put_message(socket, "x", 1) == -1);
        info.size = sizeof info;
        CHECK(ravlin_socket_get_info(socket, &info) == 1);
        CHECK(info.state == RAVLIN_RS_CLOSED && info.close_reason == RAVLIN_RC_DISPOSED);
        CHECK(ravlin_socket_delete(socket) == RAVLIN_C_OK);
    }
    CHECK(ravlin_manager_dispose(server) == RAVLIN_C_OK);
}

typedef struct Vec {
    float x;
    float y;
} Vec;

typedef struct Player {
    int32_t id;
    uint32_t flags;
    uint64_t big;
    double speed;
    bool alive;
    char name[17];
    Vec pos;
    uint32_t score_count;
    int32_t scores[4];
    uint32_t spot_count;
    Vec spots[2];
} Player;

static ravlin_type* player_type;

static void describe_types(void) {
    ravlin_type* vec = ravlin_type_create("c.Vec", sizeof(Vec));
    ravlin_type* player = ravlin_type_create("c.Player", sizeof(Player));
    ravlin_element score;
    memset(&score, 0, sizeof score);
    score.kind = RAVLIN_KIND_INT;
    score.min = 0;
    score.max = 255;
    CHECK(vec != NULL && player != NULL);
    CHECK(ravlin_type_add_float(vec, "x", offsetof(Vec, x), 0.0f, 10.0f, 0.5f) == 0);
    CHECK(ravlin_type_add_float(vec, "y", offsetof(Vec, y), -40.0f, 40.0f, 0.25f) == 0);
    CHECK(ravlin_type_add_int(player, "id", offsetof(Player, id), -100, 100) == 0);
    CHECK(ravlin_type_add_uint(player, "flags", offsetof(Player, flags), 12) == 0);
    CHECK(ravlin_type_add_uint64(player, "big", offsetof(Player, big), 40) == 0);
    CHECK(ravlin_type_add_double(player, "speed", offsetof(Player, speed)) == 0);
    CHECK(ravlin_type_add_bool(player, "alive", offsetof(Player, alive)) == 0);
    CHECK(ravlin_type_add_string(player, "name", offsetof(Player, name), 16) == 0);
    CHECK(ravlin_type_add_type(player, "c.Vec", "pos", offsetof(Player, pos)) == 0);
    CHECK(ravlin_type_add_array_of(player, &score, "scores", offsetof(Player, scores),
                                   sizeof(int32_t), 4, offsetof(Player, score_count)) == 0);
    CHECK(ravlin_type_add_array(player, "c.Vec", "spots", offsetof(Player, spots), sizeof(Vec), 2,
                                offsetof(Player, spot_count)) == 0);
    CHECK(ravlin_type_register(vec, 0) == 0);
    CHECK(ravlin_type_register(player, 0) == 0);
    CHECK(ravlin_marshal_startup() == 0);
    player_type = player;
}

static void test_marshal_round_trip(void) {
    static const unsigned char expected[] = {
        0x5F,                                           /* id -5 in [-100, 100] */
        0x01, 0x2C,                                     /* flags 300 in 12 bits */
        0x01, 0x02, 0x03, 0x04, 0x05,                   /* big in 40 bits */
        0x3F, 0xF0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, /* speed 1.0 */
        0x01,                                           /* alive */
        0x03, 'a',  'n',  'n',                          /* name */
        0x07,                                           /* pos.x 3.7: step 7 of 0.5 */
        0x00, 0x98,                                     /* pos.y -2: step 152 of 0.25 */
        0x02, 0x0A, 0x14,                               /* two scores: 10, 20 */
        0x01, 0x02, 0x00, 0xA0,                         /* one spot: (1, 0) */
    };
    Player in;
    Player out;
    unsigned char bytes[64];
    int n;
    memset(&in, 0, sizeof in);
    in.id = -5;
    in.flags = 300;
    in.big = 0x0102030405ull;
    in.speed = 1.0;
    in.alive = true;
    strcpy(in.name, "ann");
    in.pos.x = 3.7f;
    in.pos.y = -2.0f;
    in.score_count = 2;
    in.scores[0] = 10;
    in.scores[1] = 20;
    in.scores[2] = 999; /* past the count: not sent */
    in.spot_count = 1;
    in.spots[0].x = 1.0f;

    n = ravlin_type_marshal(player_type, &in, bytes, sizeof bytes);
    CHECK(n == (int)sizeof expected && memcmp(bytes, expected, sizeof expected) == 0);
    CHECK(ravlin_type_max_marshalled_size(player_type) >= n);
    /* One byte short: nothing is written. */
    CHECK(ravlin_type_marshal(player_type, &in, bytes, sizeof expected - 1) == 0);

    memset(&out, 0x55, sizeof out);
    CHECK(ravlin_type_demarshal(player_type, expected, sizeof expected, &out) ==
          (int)sizeof expected);
    CHECK(out.id == -5 && out.flags == 300 && out.big == 0x0102030405ull && out.speed == 1.0);
    CHECK(out.alive && strcmp(out.name, "ann") == 0);
    CHECK(out.pos.x == 3.5f && out.pos.y == -2.0f);
    CHECK(out.score_count == 2 && out.scores[0] == 10 && out.scores[1] == 20);
    CHECK(out.spot_count == 1 && out.spots[0].x == 1.0f && out.spots[0].y == 0.0f);
    CHECK(ravlin_type_demarshal(player_type, expected, sizeof expected - 1, &out) == 0);
}

/* FNV-1a over the text, 64 bits, computed here independently of the library. */
static unsigned long long fnv1a(const char* text) {
    unsigned long long hash = 0xcbf29ce484222325ull;
    for (; *text != '\0'; ++text) {
        hash ^= (unsigned char)*text;
        hash *= 0x100000001b3ull;
    }
    return hash;
}

static void test_schema(void) {
    static const char vec[] = "c.Vec{float 0..10 step 0.5; float -40..40 step 0.25}";
    char expected[512];
    char text[512];
    char small[8];
    unsigned long long fingerprint = 0;
    unsigned long long by_name = 0;
    sprintf(expected,
            "c.Player{int -100..100; uint 12; uint64 40; double; bool; string 16; %s; "
            "array 4 of int 0..255; array 2 of %s}",
            vec, vec);
    CHECK(ravlin_type_schema_text(player_type, text, sizeof text) == (int)strlen(expected));
    CHECK(strcmp(text, expected) == 0);
    /* A short buffer takes what fits, zero-terminated, and the length still says it all. */
    CHECK(ravlin_type_schema_text(player_type, small, sizeof small) == (int)strlen(expected));
    CHECK(strcmp(small, "c.Playe") == 0);
    CHECK(ravlin_type_fingerprint(player_type, &fingerprint) == RAVLIN_C_OK);
    CHECK(fingerprint == fnv1a(expected));
    CHECK(ravlin_marshal_fingerprint("c.Player", &by_name) == RAVLIN_C_OK &&
          by_name == fingerprint);
    CHECK(ravlin_marshal_schema_text("c.Vec", text, sizeof text) == (int)strlen(vec));
    CHECK(ravlin_marshal_fingerprint("c.Unknown", &by_name) == RAVLIN_C_FAILED);
}

static void test_marshal_failures(void) {
    Player in;
    unsigned char bytes[64];
    ravlin_type* orphan;
    /* The name says 17 bytes: more than the member's 16. */
    static const unsigned char long_name[] = {
        0x5F, 0x01, 0x2C, 1,    2,    3,   4,   5,   0x3F, 0xF0, 0,    0,   0,
        0,    0,    0,    0x01, 0x11, 'a', 'a', 'a', 'a',  'a',  'a',  'a', 'a',
        'a',  'a',  'a',  'a',  'a',  'a', 'a', 'a', 'a',  0x07, 0x00, 0x98};
    memset(&in, 0, sizeof in);
    in.id = 101; /* above the range */
    CHECK(ravlin_type_marshal(player_type, &in, bytes, sizeof bytes) == RAVLIN_C_FAILED);
    CHECK(strstr(ravlin_last_error(), "ravlin_type_marshal") != NULL);
    in.id = 0;
    memset(in.name, 'x', sizeof in.name); /* no terminating zero */
    CHECK(ravlin_type_marshal(player_type, &in, bytes, sizeof bytes) == RAVLIN_C_FAILED);
    CHECK(ravlin_type_demarshal(player_type, long_name, sizeof long_name, &in) == RAVLIN_C_FAILED);

    memset(&in, 0, sizeof in);
    in.score_count = 5; /* above the array's 4 */
    CHECK(ravlin_type_marshal(player_type, &in, bytes, sizeof bytes) == RAVLIN_C_FAILED);

    orphan = ravlin_type_create("c.Orphan", 4);
    CHECK(ravlin_type_add_type(orphan, "c.Nowhere", "n", 0) == RAVLIN_C_OK);
    CHECK(ravlin_type_register(orphan, 0) == RAVLIN_C_OK);
    CHECK(ravlin_type_add_bool(orphan, "late", 0) == RAVLIN_C_INVALID);
    CHECK(ravlin_type_delete(orphan) == RAVLIN_C_INVALID);
    CHECK(ravlin_marshal_startup() == RAVLIN_C_FAILED);
    CHECK(strstr(ravlin_last_error(), "c.Nowhere") != NULL);
}

/* Members a description refuses when they are added, never at marshal time: outside the
 * structure, or a range or width no value could be marshalled with. Each is refused with
 * RAVLIN_C_INVALID, names the function and the reason, and adds nothing: the type still
 * registers with only its good member and marshals it. */
static int add_outside_int(ravlin_type* t) {
    return ravlin_type_add_int(t, "m", 6, 0, 9);
}
static int add_outside_uint(ravlin_type* t) {
    return ravlin_type_add_uint(t, "m", 6, 8);
}
static int add_outside_uint64(ravlin_type* t) {
    return ravlin_type_add_uint64(t, "m", 4, 8);
}
static int add_outside_float(ravlin_type* t) {
    return ravlin_type_add_float(t, "m", 6, 0, 1, 0.5f);
}
static int add_outside_double(ravlin_type* t) {
    return ravlin_type_add_double(t, "m", 4);
}
static int add_outside_bool(ravlin_type* t) {
    return ravlin_type_add_bool(t, "m", 8);
}
static int add_outside_string(ravlin_type* t) {
    return ravlin_type_add_string(t, "m", 0, 8);
}
static int add_outside_type(ravlin_type* t) {
    return ravlin_type_add_type(t, "c.Player", "m", 0);
}
static int add_outside_array(ravlin_type* t) {
    return ravlin_type_add_array(t, "c.Vec", "m", 0, 8, 1, 4);
}
static int add_array_of(ravlin_type* t, int kind, int min, int max, int bits, unsigned offset,
                        unsigned stride, unsigned count) {
    ravlin_element e;
    memset(&e, 0, sizeof e);
    e.kind = kind;
    e.min = min;
    e.max = max;
    e.bits = bits;
    return ravlin_type_add_array_of(t, &e, "m", offset, stride, count, 0);
}
static int add_outside_array_of(ravlin_type* t) {
    return add_array_of(t, RAVLIN_KIND_INT, 0, 1, 0, 4, 4, 2);
}
static int add_unknown_element(ravlin_type* t) {
    return add_array_of(t, 99, 0, 0, 0, 4, 1, 4);
}
static int add_uint_0(ravlin_type* t) {
    return ravlin_type_add_uint(t, "m", 4, 0);
}
static int add_uint_33(ravlin_type* t) {
    return ravlin_type_add_uint(t, "m", 4, 33);
}
static int add_uint_65(ravlin_type* t) {
    return ravlin_type_add_uint(t, "m", 4, 65);
}
static int add_uint64_0(ravlin_type* t) {
    return ravlin_type_add_uint64(t, "m", 0, 0);
}
static int add_uint64_65(ravlin_type* t) {
    return ravlin_type_add_uint64(t, "m", 0, 65);
}
static int add_int_empty(ravlin_type* t) {
    return ravlin_type_add_int(t, "m", 4, 5, 3);
}
static int add_float_empty(ravlin_type* t) {
    return ravlin_type_add_float(t, "m", 4, 1, 0, 0.5f);
}
static int add_uint_0_elements(ravlin_type* t) {
    return add_array_of(t, RAVLIN_KIND_UINT, 0, 0, 0, 4, 4, 1);
}
static int add_uint_33_elements(ravlin_type* t) {
    return add_array_of(t, RAVLIN_KIND_UINT, 0, 0, 33, 4, 4, 1);
}
static int add_uint64_0_elements(ravlin_type* t) {
    return add_array_of(t, RAVLIN_KIND_UINT64, 0, 0, 0, 0, 8, 1);
}
static int add_int_empty_elements(ravlin_type* t) {
    return add_array_of(t, RAVLIN_KIND_INT, 5, 3, 0, 4, 4, 1);
}

static void test_refused_members(void) {
    static const struct {
        const char* function;
        const char* reason;
        int (*add)(ravlin_type*);
    } rows[] = {
        {"ravlin_type_add_int", "outside", add_outside_int},
        {"ravlin_type_add_uint", "outside", add_outside_uint},
        {"ravlin_type_add_uint64", "outside", add_outside_uint64},
        {"ravlin_type_add_float", "outside", add_outside_float},
        {"ravlin_type_add_double", "outside", add_outside_double},
        {"ravlin_type_add_bool", "outside", add_outside_bool},
        {"ravlin_type_add_string", "outside", add_outside_string},
        {"ravlin_type_add_type", "outside", add_outside_type},
        {"ravlin_type_add_array", "count", add_outside_array},
        {"ravlin_type_add_array_of", "outside", add_outside_array_of},
        {"ravlin_type_add_array_of", "unknown element kind", add_unknown_element},
        {"ravlin_type_add_uint", "[1-32]", add_uint_0},
        {"ravlin_type_add_uint", "[1-32]", add_uint_33},
        {"ravlin_type_add_uint", "[1-32]", add_uint_65},
        {"ravlin_type_add_uint64", "[1-64]", add_uint64_0},
        {"ravlin_type_add_uint64", "[1-64]", add_uint64_65},
        {"ravlin_type_add_int", "min is above max", add_int_empty},
        {"ravlin_type_add_float", "range is invalid", add_float_empty},
        {"ravlin_type_add_array_of", "[1-32]", add_uint_0_elements},
        {"ravlin_type_add_array_of", "[1-32]", add_uint_33_elements},
        {"ravlin_type_add_array_of", "[1-64]", add_uint64_0_elements},
        {"ravlin_type_add_array_of", "min is above max", add_int_empty_elements},
    };
    unsigned int i;
    ravlin_type* loose = ravlin_type_create("c.Loose", 8);
    ravlin_type* bare = ravlin_type_create("c.Bare", 8);
    int32_t in[2] = {7, 0}, out[2] = {0, 0};
    unsigned char bytes[8];
    CHECK(loose != NULL && bare != NULL);
    for (i = 0; i < sizeof rows / sizeof rows[0]; ++i) {
        const int result = rows[i].add(loose);
        if (result != RAVLIN_C_INVALID || strstr(ravlin_last_error(), rows[i].function) == NULL ||
            strstr(ravlin_last_error(), rows[i].reason) == NULL) {
            ++failures;
            fprintf(stderr, "row %u (%s): %d, last error: %s\n", i, rows[i].function, result,
                    ravlin_last_error());
        }
    }
    CHECK(ravlin_type_add_int(loose, "good", 0, 0, 9) == RAVLIN_C_OK);
    CHECK(ravlin_type_register(loose, 0) == RAVLIN_C_OK);
    /* A type without members marshals nothing, so it is refused too. */
    CHECK(ravlin_type_register(bare, 0) == RAVLIN_C_INVALID);
    CHECK(strstr(ravlin_last_error(), "no members") != NULL);
    CHECK(ravlin_type_delete(bare) == RAVLIN_C_OK);
    CHECK(ravlin_marshal_startup() == RAVLIN_C_OK);
    CHECK(ravlin_type_max_marshalled_size(loose) == 1);
    CHECK(ravlin_type_marshal(loose, in, bytes, sizeof bytes) == 1 && bytes[0] == 7);
    CHECK(ravlin_type_demarshal(loose, bytes, 1, out) == 1 && out[0] == 7);
}

static void test_settings_defaults(void) {
    ravlin_settings settings;
    ravlin_manager* manager;
    memset(&settings, 0xFF, sizeof settings);
    CHECK(ravlin_settings_init(&settings) == RAVLIN_C_OK);
    CHECK(settings.version == 0x13001300u && settings.reliable && settings.debug);
    CHECK(!settings.accepting && settings.port == 0 && settings.max_message_size == 0);
    CHECK(settings.keep_alive_interval == 0.0 && settings.peer_timeout == 0.0);
    CHECK(settings.error_callback == NULL && settings.error_user == NULL);
    settings.debug = 0;
    manager = ravlin_manager_create(&settings);
    CHECK(manager != NULL);
    /* Zero limits come back filled in. */
    CHECK(settings.max_message_count == 50 && settings.max_message_size == 1400 &&
          settings.queue_size == 4000);
    CHECK(ravlin_manager_set_option(manager, RAVLIN_RO_MAX_PENDING, 0.5) == -1);
    CHECK(ravlin_manager_set_option(manager, RAVLIN_RO_CONNECT_TIMEOUT, 2.0) == 1);
    ravlin_manager_dispose(manager);
    settings.version = 0x7FFF; /* newer than the library */
    CHECK(ravlin_manager_create(&settings) == NULL);
}

/* Handles of every kind, and pointers that are not handles at all, for the table. */
static ravlin_manager* a_manager;
static ravlin_socket* a_socket;
static ravlin_type* a_type;
static unsigned int forged[16]; /* looks like memory, is no handle */

typedef enum Arg { NULL_HANDLE, WRONG_KIND, FORGED, NULL_POINTER } Arg;

/* The handle a row hands over in place of a manager, socket or type. */
static void* pick(Arg arg, void* wrong) {
    switch (arg) {
        case NULL_HANDLE:
            return NULL;
        case WRONG_KIND:
            return wrong;
        case FORGED:
            return forged;
        case NULL_POINTER:
            break;
    }
    return NULL;
}
#define AS_MANAGER(arg) \
    ((ravlin_manager*)(arg == NULL_POINTER ? (void*)a_manager : pick(arg, a_socket)))
#define AS_SOCKET(arg) ((ravlin_socket*)(arg == NULL_POINTER ? (void*)a_socket : pick(arg, a_type)))
#define AS_TYPE(arg) ((ravlin_type*)(arg == NULL_POINTER ? (void*)a_type : pick(arg, a_manager)))

static char buffer[64];
static ravlin_socket* socket_slots[2];

/* Each call passes the bad handle, or (NULL_POINTER) a good handle and a null pointer argument. */
static int call_poll(Arg a) {
    return ravlin_manager_poll(AS_MANAGER(a), 0.0, a == NULL_POINTER ? NULL : socket_slots, 2);
}
static int call_accept(Arg a) {
    return ravlin_manager_accept(AS_MANAGER(a), a == NULL_POINTER ? NULL : socket_slots, 2);
}
static int call_connect(Arg a) {
    return ravlin_manager_connect(AS_MANAGER(a), a == NULL_POINTER ? NULL : "127.0.0.1", 1,
                                  socket_slots);
}
static int call_connect_out(Arg a) {
    return ravlin_manager_connect(AS_MANAGER(a), "127.0.0.1", 1,
                                  a == NULL_POINTER ? NULL : socket_slots);
}
static int call_connect_nb(Arg a) {
    return ravlin_manager_connect_nonblocking(AS_MANAGER(a), a == NULL_POINTER ? NULL : "127.0.0.1",
                                              1, 0.0, socket_slots);
}
static int call_connect_nb_out(Arg a) {
    return ravlin_manager_connect_nonblocking(AS_MANAGER(a), "127.0.0.1", 1, 0.0,
                                              a == NULL_POINTER ? NULL : socket_slots);
}
static int call_local_port(Arg a) {
    return ravlin_manager_local_port(AS_MANAGER(a));
}
static int call_wait_handle(Arg a) {
    return ravlin_manager_wait_handle(AS_MANAGER(a));
}
static int call_next_deadline(Arg a) {
    return (int)ravlin_manager_next_deadline(AS_MANAGER(a));
}
static int call_set_option(Arg a) {
    return ravlin_manager_set_option(AS_MANAGER(a), RAVLIN_RO_MAX_PENDING, 10);
}
static int call_manager_info(Arg a) {
    ravlin_manager_info info;
    info.size = sizeof info;
    return ravlin_manager_get_info(AS_MANAGER(a), a == NULL_POINTER ? NULL : &info);
}
static int call_dispose(Arg a) {
    return ravlin_manager_dispose(AS_MANAGER(a));
}
static int call_get(Arg a) {
    return ravlin_socket_get_message(AS_SOCKET(a), a == NULL_POINTER ? NULL : buffer, 8);
}
static int call_put(Arg a) {
    return ravlin_socket_put_message(AS_SOCKET(a), a == NULL_POINTER ? NULL : buffer, 8);
}
static int call_closed(Arg a) {
    return ravlin_socket_is_closed(AS_SOCKET(a));
}
static int call_address(Arg a) {
    unsigned int ip;
    unsigned short port;
    return ravlin_socket_address(AS_SOCKET(a), a == NULL_POINTER ? NULL : &ip, &port);
}
static int call_address_port(Arg a) {
    unsigned int ip;
    return ravlin_socket_address(AS_SOCKET(a), &ip, NULL);
}
static int call_peer_address(Arg a) {
    int family;
    unsigned char address[16];
    unsigned short port;
    return ravlin_socket_peer_address(AS_SOCKET(a), &family, a == NULL_POINTER ? NULL : address,
                                      &port);
}
static int call_socket_info(Arg a) {
    ravlin_socket_info info;
    info.size = sizeof info;
    return ravlin_socket_get_info(AS_SOCKET(a), a == NULL_POINTER ? NULL : &info);
}
static void ignore_activity(ravlin_socket* socket, void* user) {
    (void)socket;
    (void)user;
}
static int call_set_notify(Arg a) {
    return ravlin_socket_set_notify(AS_SOCKET(a), ignore_activity, NULL);
}
static int call_shutdown(Arg a) {
    return ravlin_socket_shutdown(AS_SOCKET(a));
}
static int call_socket_delete(Arg a) {
    return ravlin_socket_delete(AS_SOCKET(a));
}
static int call_add_int(Arg a) {
    return ravlin_type_add_int(AS_TYPE(a), a == NULL_POINTER ? NULL : "m", 0, 0, 1);
}
static int call_add_uint(Arg a) {
    return ravlin_type_add_uint(AS_TYPE(a), a == NULL_POINTER ? NULL : "m", 0, 8);
}
static int call_add_uint64(Arg a) {
    return ravlin_type_add_uint64(AS_TYPE(a), a == NULL_POINTER ? NULL : "m", 0, 8);
}
static int call_add_float(Arg a) {
    return ravlin_type_add_float(AS_TYPE(a), a == NULL_POINTER ? NULL : "m", 0, 0, 1, 0.5f);
}
static int call_add_double(Arg a) {
    return ravlin_type_add_double(AS_TYPE(a), a == NULL_POINTER ? NULL : "m", 0);
}
static int call_add_bool(Arg a) {
    return ravlin_type_add_bool(AS_TYPE(a), a == NULL_POINTER ? NULL : "m", 0);
}
static int call_add_string(Arg a) {
    return ravlin_type_add_string(AS_TYPE(a), a == NULL_POINTER ? NULL : "m", 0, 4);
}
static int call_add_type(Arg a) {
    return ravlin_type_add_type(AS_TYPE(a), a == NULL_POINTER ? NULL : "c.Vec", "m", 0);
}
static int call_add_type_name(Arg a) {
    return ravlin_type_add_type(AS_TYPE(a), "c.Vec", a == NULL_POINTER ? NULL : "m", 0);
}
static int call_add_array(Arg a) {
    return ravlin_type_add_array(AS_TYPE(a), a == NULL_POINTER ? NULL : "c.Vec", "m", 4, 8, 1, 0);
}
static int call_add_array_of(Arg a) {
    ravlin_element e;
    memset(&e, 0, sizeof e);
    e.kind = RAVLIN_KIND_BOOL;
    return ravlin_type_add_array_of(AS_TYPE(a), a == NULL_POINTER ? NULL : &e, "m", 4, 1, 1, 0);
}
static int call_schema_text(Arg a) {
    return ravlin_type_schema_text(AS_TYPE(a), a == NULL_POINTER ? NULL : buffer, sizeof buffer);
}
static int call_fingerprint(Arg a) {
    unsigned long long f;
    return ravlin_type_fingerprint(AS_TYPE(a), a == NULL_POINTER ? NULL : &f);
}
static int call_marshal_schema_text(Arg a) {
    (void)a;
    return ravlin_marshal_schema_text(NULL, buffer, sizeof buffer);
}
static int call_marshal_schema_buffer(Arg a) {
    (void)a;
    return ravlin_marshal_schema_text("c.Vec", NULL, sizeof buffer);
}
static int call_marshal_fingerprint(Arg a) {
    unsigned long long f;
    (void)a;
    return ravlin_marshal_fingerprint(NULL, &f);
}
static int call_marshal_fingerprint_out(Arg a) {
    (void)a;
    return ravlin_marshal_fingerprint("c.Vec", NULL);
}
static int call_register(Arg a) {
    return ravlin_type_register(AS_TYPE(a), 0);
}
static int call_type_delete(Arg a) {
    return ravlin_type_delete(AS_TYPE(a));
}
static int call_max_size(Arg a) {
    return ravlin_type_max_marshalled_size(AS_TYPE(a));
}
static int call_marshal(Arg a) {
    Player p;
    memset(&p, 0, sizeof p);
    return ravlin_type_marshal(AS_TYPE(a), a == NULL_POINTER ? NULL : &p, buffer, sizeof buffer);
}
static int call_marshal_buffer(Arg a) {
    Player p;
    memset(&p, 0, sizeof p);
    return ravlin_type_marshal(AS_TYPE(a), &p, a == NULL_POINTER ? NULL : buffer, sizeof buffer);
}
static int call_demarshal(Arg a) {
    Player p;
    return ravlin_type_demarshal(AS_TYPE(a), buffer, sizeof buffer, a == NULL_POINTER ? NULL : &p);
}
static int call_demarshal_buffer(Arg a) {
    Player p;
    return ravlin_type_demarshal(AS_TYPE(a), a == NULL_POINTER ? NULL : buffer, sizeof buffer, &p);
}
static int call_settings_init(Arg a) {
    (void)a;
    return ravlin_settings_init(NULL);
}
static int call_type_create(Arg a) {
    (void)a;
    return ravlin_type_create(NULL, 4) == NULL ? RAVLIN_C_INVALID : 0;
}
static int call_type_create_size(Arg a) {
    (void)a;
    return ravlin_type_create("c.Empty", 0) == NULL ? RAVLIN_C_INVALID : 0;
}

typedef struct Row {
    const char* function;
    int (*call)(Arg);
    bool pointer_case; /* has a null-pointer argument besides the handle */
    bool handle_cases; /* takes a handle */
} Row;

static void test_refusals(void) {
    static const Row rows[] = {
        {"ravlin_manager_poll", call_poll, true, true},
        {"ravlin_manager_accept", call_accept, true, true},
        {"ravlin_manager_connect", call_connect, true, true},
        {"ravlin_manager_connect", call_connect_out, true, false},
        {"ravlin_manager_connect_nonblocking", call_connect_nb, true, true},
        {"ravlin_manager_connect_nonblocking", call_connect_nb_out, true, false},
        {"ravlin_manager_local_port", call_local_port, false, true},
        {"ravlin_manager_wait_handle", call_wait_handle, false, true},
        {"ravlin_manager_next_deadline", call_next_deadline, false, true},
        {"ravlin_manager_set_option", call_set_option, false, true},
        {"ravlin_manager_get_info", call_manager_info, true, true},
        {"ravlin_manager_dispose", call_dispose, false, true},
        {"ravlin_socket_get_message", call_get, true, true},
        {"ravlin_socket_put_message", call_put, true, true},
        {"ravlin_socket_is_closed", call_closed, false, true},
        {"ravlin_socket_address", call_address, true, true},
        {"ravlin_socket_address", call_address_port, true, false},
        {"ravlin_socket_peer_address", call_peer_address, true, true},
        {"ravlin_socket_get_info", call_socket_info, true, true},
        {"ravlin_socket_set_notify", call_set_notify, false, true},
        {"ravlin_socket_shutdown", call_shutdown, false, true},
        {"ravlin_socket_delete", call_socket_delete, false, true},
        {"ravlin_type_add_int", call_add_int, true, true},
        {"ravlin_type_add_uint", call_add_uint, true, true},
        {"ravlin_type_add_uint64", call_add_uint64, true, true},
        {"ravlin_type_add_float", call_add_float, true, true},
        {"ravlin_type_add_double", call_add_double, true, true},
        {"ravlin_type_add_bool", call_add_bool, true, true},
        {"ravlin_type_add_string", call_add_string, true, true},
        {"ravlin_type_add_type", call_add_type, true, true},
        {"ravlin_type_add_type", call_add_type_name, true, false},
        {"ravlin_type_add_array", call_add_array, true, true},
        {"ravlin_type_add_array_of", call_add_array_of, true, true},
        {"ravlin_type_schema_text", call_schema_text, true, true},
        {"ravlin_type_fingerprint", call_fingerprint, true, true},
        {"ravlin_marshal_schema_text", call_marshal_schema_text, true, false},
        {"ravlin_marshal_schema_text", call_marshal_schema_buffer, true, false},
        {"ravlin_marshal_fingerprint", call_marshal_fingerprint, true, false},
        {"ravlin_marshal_fingerprint", call_marshal_fingerprint_out, true, false},
        {"ravlin_type_register", call_register, false, true},
        {"ravlin_type_delete", call_type_delete, false, true},
        {"ravlin_type_max_marshalled_size", call_max_size, false, true},
        {"ravlin_type_marshal", call_marshal, true, true},
        {"ravlin_type_marshal", call_marshal_buffer, true, false},
        {"ravlin_type_demarshal", call_demarshal, true, true},
        {"ravlin_type_demarshal", call_demarshal_buffer, true, false},
        {"ravlin_settings_init", call_settings_init, true, false},
        {"ravlin_type_create", call_type_create, true, false},
        {"ravlin_type_create", call_type_create_size, true, false},
    };
    static const Arg handle_args[] = {NULL_HANDLE, WRONG_KIND, FORGED};
    size_t r;
    size_t k;
    ravlin_manager* server = open_manager(1, 1);
    a_manager = open_manager(1, 0);
    a_type = ravlin_type_create("c.Table", 4);
    CHECK(server != NULL && a_manager != NULL && a_type != NULL);
    if (server == NULL || a_manager == NULL || a_type == NULL) return;
    CHECK(ravlin_manager_connect(a_manager, "127.0.0.1",
                                 (unsigned short)ravlin_manager_local_port(server),
                                 &a_socket) == 1);
    /* A forged handle is memory that holds what a real one is (handles are no memory). */
    memcpy(forged, (const void*)&a_manager, sizeof a_manager);

    for (r = 0; r < sizeof rows / sizeof rows[0]; ++r) {
        const Row* row = &rows[r];
        for (k = 0; k < (row->handle_cases ? 3u : 0u); ++k) {
            int result = row->call(handle_args[k]);
            if (result != RAVLIN_C_INVALID || strstr(ravlin_last_error(), row->function) == NULL) {
                ++failures;
                fprintf(stderr, "%s with handle case %d: %d (%s)\n", row->function, (int)k, result,
                        ravlin_last_error());
            }
        }
        if (row->pointer_case) {
            int result = row->call(NULL_POINTER);
            if (result != RAVLIN_C_INVALID) {
                ++failures;
                fprintf(stderr, "%s with a null pointer: %d (%s)\n", row->function, result,
                        ravlin_last_error());
            }
        }
    }
    /* The good handles came through every refusal untouched. */
    CHECK(ravlin_socket_put_message(a_socket, "ok", 2) == 2);
    CHECK(ravlin_type_delete(a_type) == RAVLIN_C_OK);
    /* A released handle is refused like a forged one. */
    CHECK(ravlin_type_delete(a_type) == RAVLIN_C_INVALID);
    CHECK(ravlin_socket_delete(a_socket) == RAVLIN_C_OK);
    CHECK(ravlin_socket_is_closed(a_socket) == RAVLIN_C_INVALID);
    CHECK(ravlin_manager_dispose(a_manager) == RAVLIN_C_OK);
    CHECK(ravlin_manager_poll(a_manager, 0.0, NULL, 0) == RAVLIN_C_INVALID);
    CHECK(ravlin_manager_dispose(server) == RAVLIN_C_OK);
}

int main(void) {
    CHECK(strstr(ravlin_error_text(RAVLIN_ES_ERROR | RAVLIN_EA_CONNECTION |
                                   RAVLIN_EO_PEER_REFUSED_CONNECTION),
                 "refused") != NULL);
    test_settings_defaults();
    test_echo(1);
    test_echo(0);
    test_connect_refused();
    test_nonblocking_connect_refused();
    test_socket_callbacks();
    test_accept_inside_a_notify();
    test_dispose_with_sockets();
    describe_types();
    test_marshal_round_trip();
    test_schema();
    test_marshal_failures();
    test_refused_members();
    test_refusals();
    if (failures != 0) {
        fprintf(stderr, "%d checks failed\n", failures);
        return 1;
    }
    printf("all checks passed\n");
    return 0;
}
