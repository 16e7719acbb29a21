// The handle sets of a manager's waits: every handle waited on (the own socket
// first, then the peers in ascending order), and the read, write, next write
// and except sets that one wait fills, all in one allocation.
#ifndef RAVLIN_HANDLE_SETS_H
#define RAVLIN_HANDLE_SETS_H

#include <cstdint>
#include <map>

#include "../platform/platform.h"

namespace ravlin {

class Socket;

class HandleSets {
  public:
    HandleSets();
    ~HandleSets();
    HandleSets(const HandleSets&) = delete;
    HandleSets& operator=(const HandleSets&) = delete;

    // Every handle a poll(2) wait covers; up to date unless stale().
    platform::HandleSet& master() { return master_; }
    platform::HandleSet& read() { return read_; }
    platform::HandleSet& write() { return write_; }
    platform::HandleSet& next_write() { return nextWrite_; }
    platform::HandleSet& except() { return except_; }

    std::uint32_t capacity() const { return capacity_; }
    // The handles waited on: the own socket and, in TCP mode, the peers.
    std::int32_t count() const { return count_; }
    platform::Handle max_handle() const { return maxHandle_; }
    // Peers came or went since master() was built.
    bool stale() const { return stale_; }

    // Peers came or went: the sets grow to hold `peers` handles besides `own`
    // (kNoHandle: none), and master() is rebuilt by the next wait that reads it.
    // O(1) unless the sets grow.
    void resize(std::uint32_t peers, platform::Handle own);
    // master() anew: `own`, then, with `withPeers`, the keys of `peers`.
    void rebuild(platform::Handle own, const std::map<std::uint32_t, Socket*>& peers,
                 bool withPeers);

  private:
    // Room for `needed` handles in every set; their contents are lost when they grow.
    void reserve(std::uint32_t needed);
    void allocate(std::uint32_t capacity);
    void release();

    std::uint32_t capacity_;
    std::int32_t count_ = 0;
    platform::Handle maxHandle_ = 0;
    bool stale_ = false;
    // The five sets share one allocation of 5 * capacity_ handles, master_ at its start.
    platform::HandleSet master_{};
    platform::HandleSet read_{};
    platform::HandleSet write_{};
    platform::HandleSet nextWrite_{};
    platform::HandleSet except_{};
};

}  // namespace ravlin

#endif
