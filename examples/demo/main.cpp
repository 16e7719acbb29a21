// Ravlin's demo: a server and a handful of clients play a tiny game over
// 127.0.0.1 for a few seconds. Player states travel marshalled over UDP, chat
// lines over TCP; keep-alives and peer time-outs are on, and one client goes
// silent to show its time-out. The table at the end sums up what travelled;
// the exit code is 0 only when every chat line arrived in order and every
// player state came back exactly as its quantized value.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client.h"
#include "display.h"
#include "player_state.h"
#include "server.h"

namespace demo {
namespace {

constexpr int kClients = 5;
constexpr int kSilentClient = 3;  // this one stops without a word

const char kUsage[] =
    "usage: ravlin-demo                      a server and 5 clients in this process\n"
    "       ravlin-demo --server PORT        the server alone, on TCP and UDP port PORT\n"
    "       ravlin-demo --client HOST PORT   the 5 clients alone, against a server at HOST\n"
    "       ravlin-demo --help               this text\n"
    "Before any of these, --sessions sends the chat lines in sessions over UDP on\n"
    "PORT instead of TCP, and the states on PORT + 1.\n";

struct Options {
    enum class Mode { local, server, client, help } mode = Mode::local;
    std::string host;
    unsigned short port = 0;
};

// A one-line error and the usage text, as for every bad command line.
struct UsageError {
    std::string message;
};

unsigned short parse_port(const std::string& text) {
    char* end = nullptr;
    long value = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || value < 1 || value > 65535) {
        throw UsageError{"port '" + text + "' is not a number from 1 to 65535"};
    }
    return static_cast<unsigned short>(value);
}

// Names made only of letters, digits, dots and dashes are looked up; anything
// else cannot be a host name, so it is refused before any lookup.
std::string parse_host(const std::string& text) {
    bool plausible = !text.empty() && text.size() <= 253;
    for (char c : text) {
        bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        plausible = plausible && (alnum || c == '.' || c == '-');
    }
    if (!plausible) throw UsageError{"cannot resolve host '" + text + "'"};
    return text;
}

Options parse(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    Options options;
    if (!args.empty() && args[0] == "--sessions") {
        chat_in_sessions() = true;
        args.erase(args.begin());
    }
    if (args.empty()) return options;
    const std::string& flag = args[0];
    if (flag == "--help" || flag == "-h") {
        options.mode = Options::Mode::help;
        if (args.size() > 1) throw UsageError{"unexpected argument '" + args[1] + "'"};
    } else if (flag == "--server") {
        if (args.size() != 2) throw UsageError{"--server takes one argument, PORT"};
        options.mode = Options::Mode::server;
        options.port = parse_port(args[1]);
    } else if (flag == "--client") {
        if (args.size() != 3) throw UsageError{"--client takes two arguments, HOST and PORT"};
        options.mode = Options::Mode::client;
        options.host = parse_host(args[1]);
        options.port = parse_port(args[2]);
    } else {
        throw UsageError{"unknown option '" + flag + "'"};
    }
    return options;
}

// Lets the system choose the TCP port; a few more tries in the rare case that
// its number is taken for UDP.
unsigned short start_on_some_port(Server& server, ReportCounter& reports) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (unsigned short port = server.start(0); port != 0) {
            reports.clear();  // the failed tries are not part of the game
            return port;
        }
    }
    return 0;
}

using Clients = std::vector<std::unique_ptr<Client>>;

// Creates the clients and connects them; exits as the command line asks when one cannot.
bool connect_clients(Clients& clients, const std::string& host, unsigned short port, Stats& stats,
                     ReportCounter& reports, int* exitCode) {
    for (int i = 0; i < kClients; ++i) {
        auto client = std::make_unique<Client>(i == kSilentClient, Timing{}, stats, reports);
        Client::Connected result = client->connect(host, port);
        if (result == Client::Connected::unresolvable) {
            std::fprintf(stderr, "ravlin-demo: cannot resolve host '%s'\n%s", host.c_str(), kUsage);
            *exitCode = 2;
            return false;
        }
        if (result == Client::Connected::failed) {
            std::fprintf(stderr, "ravlin-demo: cannot connect to %s:%u\n", host.c_str(), port);
            *exitCode = 1;
            return false;
        }
        clients.push_back(std::move(client));
    }
    return true;
}

struct Run {
    Server* server = nullptr;
    Clients* clients = nullptr;
    double limit = 30;  // seconds; a run that takes longer has failed
};

std::string status(const Run& run, double now) {
    std::string text;
    if (run.server) {
        text = std::to_string(run.server->connected()) + " connected";
    } else {
        int playing = 0;
        for (const auto& c : *run.clients) playing += c->finished(now) ? 0 : 1;
        text = std::to_string(playing) + " playing";
    }
    return text;
}

bool finished(const Run& run, double now) {
    if (run.server && !run.server->finished()) return false;
    if (run.clients) {
        for (const auto& c : *run.clients) {
            if (!c->finished(now)) return false;
        }
    }
    return true;
}

// The host loop: every round polls every manager once, then sleeps a little.
bool drive(const Run& run, Stats& stats, ReportCounter& reports, double* seconds) {
    Progress progress;
    auto start = std::chrono::steady_clock::now();
    for (;;) {
        double now =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (run.server) run.server->step();
        if (run.clients) {
            for (auto& c : *run.clients) c->step(now);
        }
        progress.update(now, status(run, now), stats, reports);
        *seconds = now;
        if (finished(run, now) || now > run.limit) {
            progress.update(now, status(run, now), stats, reports, true);
            progress.done();
            return finished(run, now);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

std::string title(const Options& options, const std::string& host, unsigned short port) {
    switch (options.mode) {
        case Options::Mode::server:
            return "Ravlin demo server on port " + std::to_string(port);
        case Options::Mode::client:
            return "Ravlin demo: " + std::to_string(kClients) + " clients against " + host + ":" +
                   std::to_string(port);
        default:
            return "Ravlin demo: a server and " + std::to_string(kClients) +
                   " clients on 127.0.0.1:" + std::to_string(port);
    }
}

// Starts the server on the port asked for, or on some free port in the one-process
// form; returns the port, or 0.
unsigned short start_server(const Options& options, Server& server, ReportCounter& reports) {
    if (options.mode == Options::Mode::local) return start_on_some_port(server, reports);
    return server.start(options.port);
}

void name_silent_client(const Clients& clients, Summary& summary) {
    for (const auto& c : clients) {
        if (c->goes_silent() && c->id() != 0) {
            summary.silentClient = player_name(c->id());
            summary.silentAt = Timing{}.silentAt;
        }
    }
}

int run(const Options& options) {
    if (const char* failure = register_player_types()) {
        std::fprintf(stderr, "ravlin-demo: %s\n", failure);
        return 1;
    }
    Stats stats;
    ReportCounter reports;
    SetRavlinErrorNotify(&reports);  // also the reports that belong to no manager
    std::unique_ptr<Server> server;
    Clients clients;
    Run run;
    unsigned short port = options.port;
    std::string host = options.mode == Options::Mode::client ? options.host : "127.0.0.1";

    if (options.mode != Options::Mode::client) {
        server = std::make_unique<Server>(stats, reports);
        port = start_server(options, *server, reports);
        if (port == 0) {
            std::fprintf(stderr, "ravlin-demo: cannot serve on port %u\n", options.port);
            return 1;
        }
        run.server = server.get();
    }
    if (options.mode == Options::Mode::server) {
        if (chat_in_sessions())
            std::printf("ravlin-demo: serving on port %u (sessions; states on UDP %u)\n", port,
                        state_port(port));
        else
            std::printf("ravlin-demo: serving on port %u (TCP and UDP)\n", port);
        std::fflush(stdout);
        run.limit = 60;  // the clients may take a while to come
    } else {
        int exitCode = 0;
        if (!connect_clients(clients, host, port, stats, reports, &exitCode)) return exitCode;
        run.clients = &clients;
    }

    Summary summary;
    summary.title = title(options, host, port);
    summary.stateSize = sizeof(PlayerState);
    summary.stateMaxBytes = player_marshaller().maxMarshalledSize();
    summary.completed = drive(run, stats, reports, &summary.seconds);
    name_silent_client(clients, summary);
    clients.clear();  // sockets and managers go before the counter they report to
    server.reset();
    bool ok = print_summary(summary, stats, reports);
    SetRavlinErrorNotify(nullptr);
    return ok ? 0 : 1;
}

}  // namespace
}  // namespace demo

int main(int argc, char** argv) {
    demo::Options options;
    try {
        options = demo::parse(argc, argv);
    } catch (const demo::UsageError& e) {
        std::fprintf(stderr, "ravlin-demo: %s\n%s", e.message.c_str(), demo::kUsage);
        return 2;
    }
    if (options.mode == demo::Options::Mode::help) {
        std::printf("%s", demo::kUsage);
        return 0;
    }
    return demo::run(options);
}
