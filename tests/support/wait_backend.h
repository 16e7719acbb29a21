// Chooses how the managers made while it lives wait for readiness: "poll" for
// poll(2) alone, or the platform's watcher when unset. POSIX tests only.
#ifndef RAVLIN_TEST_WAIT_BACKEND_H
#define RAVLIN_TEST_WAIT_BACKEND_H

#include <cstdlib>
#include <string>

namespace ravlin::test {

class WaitBackend {
  public:
    explicit WaitBackend(const char* backend) {
        const char* saved = std::getenv("RAVLIN_WAIT");
        hadSaved_ = saved != nullptr;
        if (hadSaved_) saved_ = saved;
        if (backend != nullptr) {
            ::setenv("RAVLIN_WAIT", backend, 1);
        } else {
            ::unsetenv("RAVLIN_WAIT");
        }
    }
    ~WaitBackend() {
        if (hadSaved_) {
            ::setenv("RAVLIN_WAIT", saved_.c_str(), 1);
        } else {
            ::unsetenv("RAVLIN_WAIT");
        }
    }
    WaitBackend(const WaitBackend&) = delete;
    WaitBackend& operator=(const WaitBackend&) = delete;

  private:
    bool hadSaved_ = false;
    std::string saved_;
};

}  // namespace ravlin::test

#endif
