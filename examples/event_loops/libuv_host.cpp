// Ravlin inside a libuv loop: each manager's wait handle is watched by a
// uv_poll_t, and a uv_timer_t is set to the manager's next deadline. Runs a TCP
// and a UDP echo with every message checked, then stays idle for a while and
// prints how often the loop woke up meanwhile.
//
//   ravlin-libuv-host [messages] [idle seconds]
#include <poll.h>
#include <uv.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "echo_game.h"
#include "ravlin/ravlin.h"

namespace {

bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
}

// One manager in the loop. uv_poll_t never closes the descriptor it watches,
// which belongs to the manager.
class Served {
  public:
    Served(uv_loop_t* loop, ISocketManager* mgr, EchoGame& game, LoopCounts& counts)
        : mgr_(mgr), handle_(GetRavlinWaitHandle(mgr)), game_(game), counts_(counts) {
        uv_poll_init(loop, &poll_, handle_);
        poll_.data = this;
        uv_timer_init(loop, &timer_);
        timer_.data = this;
        uv_poll_start(&poll_, UV_READABLE, [](uv_poll_t* p, int status, int) {
            auto* self = static_cast<Served*>(p->data);
            if (status < 0) return;
            ++self->counts_.wakeUps;
            self->serve();
        });
        serve();  // what is due already (a connect's hello) and the first deadline
    }
    Served(const Served&) = delete;
    Served& operator=(const Served&) = delete;

    // Stops watching; the loop must run once more to finish the closes before
    // the object goes away.
    void stop() {
        uv_poll_stop(&poll_);
        uv_timer_stop(&timer_);
        uv_close(reinterpret_cast<uv_handle_t*>(&poll_), nullptr);
        uv_close(reinterpret_cast<uv_handle_t*>(&timer_), nullptr);
    }

  private:
    // libuv waits level-triggered, where one poll(0) per wake-up would do;
    // polling until the handle is quiet saves the loop a round per leftover.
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
    // wakes the loop when the next of them falls due. libuv counts whole
    // milliseconds, rounded up so that the poll does not come too early.
    void set_timer() {
        const double seconds = GetRavlinNextDeadline(mgr_);
        if (seconds < 0) {
            uv_timer_stop(&timer_);
            return;
        }
        const auto ms = static_cast<std::uint64_t>(std::ceil(seconds * 1000.0));
        uv_timer_start(
            &timer_,
            [](uv_timer_t* t) {
                auto* self = static_cast<Served*>(t->data);
                ++self->counts_.wakeUps;
                self->serve();
            },
            ms, 0);
    }

    ISocketManager* mgr_;
    int handle_;
    EchoGame& game_;
    LoopCounts& counts_;
    uv_poll_t poll_{};
    uv_timer_t timer_{};
};

// Runs the loop until `done` or `seconds` pass; a repeating timer bounds each
// round, so the check is made even while nothing happens.
template <typename Done>
void run_until(uv_loop_t* loop, double seconds, Done done) {
    uv_timer_t bound;
    uv_timer_init(loop, &bound);
    uv_timer_start(
        &bound, [](uv_timer_t*) {}, 100, 100);
    const auto start = std::chrono::steady_clock::now();
    while (!done() &&
           std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() <
               seconds) {
        uv_run(loop, UV_RUN_ONCE);
    }
    uv_close(reinterpret_cast<uv_handle_t*>(&bound), nullptr);
    uv_run(loop, UV_RUN_NOWAIT);
}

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

    uv_loop_t loop;
    uv_loop_init(&loop);
    LoopCounts counts;
    std::vector<std::unique_ptr<Served>> served;
    for (ISocketManager* m : game.managers()) {
        served.push_back(std::make_unique<Served>(&loop, m, game, counts));
    }
    run_until(&loop, 30, [&] { return game.done(); });
    game.print_result();
    counts.print("echoes");

    // Idle: only keep-alives happen; the loop sleeps between them. The wake-ups
    // counted are those of the managers' handles and timers alone.
    const LoopCounts before = counts;
    const auto idleStart = std::chrono::steady_clock::now();
    uv_timer_t idleEnd;
    uv_timer_init(&loop, &idleEnd);
    uv_timer_start(
        &idleEnd, [](uv_timer_t* t) { uv_stop(t->loop); },
        static_cast<std::uint64_t>(idleSeconds * 1000), 0);
    uv_run(&loop, UV_RUN_DEFAULT);
    uv_close(reinterpret_cast<uv_handle_t*>(&idleEnd), nullptr);
    const double idle =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - idleStart).count();
    const double perSecond = static_cast<double>(counts.wakeUps - before.wakeUps) / idle;
    std::printf("idle: %.1f wake-ups per second over %.1f s (6 managers, keep-alive 0.5 s)\n",
                perSecond, idle);

    for (auto& s : served) s->stop();
    uv_run(&loop, UV_RUN_DEFAULT);  // finishes the closes
    served.clear();
    uv_loop_close(&loop);
    const bool ok = game.ok() && perSecond <= 50;
    game.close();
    std::printf(ok ? "passed\n" : "FAILED\n");
    return ok ? 0 : 1;
}
