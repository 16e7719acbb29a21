// Ravlin inside an asio io_context: each manager's wait handle is watched by a
// stream_descriptor, and a steady_timer is set to the manager's next deadline.
// Runs a TCP and a UDP echo with every message checked, then stays idle for a
// while and prints how often the loop woke up meanwhile.
//
//   ravlin-asio-host [messages] [idle seconds]
#include <poll.h>

#include <asio.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "echo_game.h"
#include "ravlin/ravlin.h"

namespace {

// True while the descriptor is readable: the manager has work a poll(0) would do.
bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
}

// One manager in the loop.
class Served {
  public:
    Served(asio::io_context& io, ISocketManager* mgr, EchoGame& game, LoopCounts& counts)
        : mgr_(mgr),
          handle_(GetRavlinWaitHandle(mgr)),
          wait_(io, handle_),
          timer_(io),
          game_(game),
          counts_(counts) {
        arm();
        serve();  // what is due already (a connect's hello) and the first deadline
    }
    // The descriptor belongs to the manager: release() lets go of it without
    // closing it, which the stream_descriptor's destructor would do.
    ~Served() {
        timer_.cancel();
        wait_.cancel();
        wait_.release();
    }
    Served(const Served&) = delete;
    Served& operator=(const Served&) = delete;

  private:
    void arm() {
        wait_.async_wait(asio::posix::stream_descriptor::wait_read, [this](std::error_code e) {
            if (e) return;
            ++counts_.wakeUps;
            serve();
            arm();
        });
    }

    // asio's epoll reactor is edge-triggered: what one poll(0) leaves undone
    // (a full array, a large receive) brings no new edge, so the manager is
    // polled until its handle is quiet.
    void serve() {
        ISocket* active[16];
        int polls = 0;
        do {
            mgr_->poll(0, active, 16);
            ++polls;
            // Left by the poll itself, before the host queued its replies.
            if (readable(handle_)) ++counts_.leftByPoll;
            game_.after_poll(mgr_);
        } while (readable(handle_));
        counts_.polls += polls;
        set_timer();
    }

    // Keep-alives and time-outs do not make the handle readable: the timer
    // wakes the loop when the next of them falls due.
    void set_timer() {
        const double seconds = GetRavlinNextDeadline(mgr_);
        if (seconds < 0) {
            timer_.cancel();
            return;
        }
        timer_.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(seconds)));
        timer_.async_wait([this](std::error_code e) {
            if (e) return;  // cancelled: set again
            ++counts_.wakeUps;
            serve();
        });
    }

    ISocketManager* mgr_;
    int handle_;
    asio::posix::stream_descriptor wait_;
    asio::steady_timer timer_;
    EchoGame& game_;
    LoopCounts& counts_;
};

}  // namespace

int main(int argc, char** argv) {
    const int messages = argc > 1 ? std::atoi(argv[1]) : 500;
    const double idleSeconds = argc > 2 ? std::atof(argv[2]) : 2.0;
    EchoGame game(messages);
    if (!game.open()) return 1;
    for (ISocketManager* m : game.managers()) {
        if (GetRavlinWaitHandle(m) < 0) {
            std::fprintf(stderr, "no wait handle on this platform\n");
            game.close();
            return 1;
        }
    }

    asio::io_context io;
    LoopCounts counts;
    {
        std::vector<std::unique_ptr<Served>> served;
        for (ISocketManager* m : game.managers()) {
            served.push_back(std::make_unique<Served>(io, m, game, counts));
        }
        // The echoes, bounded in time.
        const auto start = std::chrono::steady_clock::now();
        while (!game.done() && std::chrono::steady_clock::now() - start < std::chrono::seconds(30))
            io.run_one_for(std::chrono::milliseconds(100));
        game.print_result();
        counts.print("echoes");

        // Idle: only keep-alives happen; the loop sleeps between them.
        const LoopCounts before = counts;
        const auto idleStart = std::chrono::steady_clock::now();
        io.run_for(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(idleSeconds)));
        const double idle =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - idleStart).count();
        const double perSecond = static_cast<double>(counts.wakeUps - before.wakeUps) / idle;
        std::printf("idle: %.1f wake-ups per second over %.1f s (6 managers, keep-alive 0.5 s)\n",
                    perSecond, idle);
        if (!game.ok() || perSecond > 50) {
            std::printf("FAILED\n");
            served.clear();
            game.close();
            return 1;
        }
    }
    game.close();
    std::printf("passed\n");
    return 0;
}
