#pragma once
// A marker for handler code that waits for a long time without working (a long poll on a
// condition variable). While a `BlockingSection` lives on a worker thread, that worker
// does not count as busy: the pool may start another worker for queued requests, so
// waiting handlers never starve the rest of the server. Outside a worker thread (tests,
// other programs) the marker does nothing.

#include <optional>

namespace httplib {

namespace detail {

// What a worker pool does when one of its workers enters or leaves a blocking section.
class BlockingHook {
public:
    virtual void enter() = 0;
    virtual void leave() = 0;

protected:
    ~BlockingHook() = default;
};

// The hook of the calling thread (null when it is no pool's worker). Set by the worker
// loop for its own thread.
BlockingHook* blocking_hook();
void set_blocking_hook(BlockingHook* hook);

}  // namespace detail

class BlockingSection {
public:
    BlockingSection();
    ~BlockingSection();
    BlockingSection(const BlockingSection&) = delete;
    BlockingSection& operator=(const BlockingSection&) = delete;

    // Whether the calling thread is a worker that this section took out of the busy count.
    bool active() const { return hook_ != nullptr; }

private:
    detail::BlockingHook* hook_;
};

// A write that waits for its peer to read the bytes already sent. A client that never reads
// its answer leaves the worker waiting up to the write time-out; a handful of such clients
// would hold the whole pool while every other client waits. `begin()` turns the wait into a
// blocking section, so the pool serves others meanwhile. At most 512 writes wait so at a time,
// that many clients cannot make the server start a thread for each; past that the worker
// waits as a busy one.
class PeerWait {
public:
    PeerWait() = default;
    ~PeerWait();
    PeerWait(const PeerWait&) = delete;
    PeerWait& operator=(const PeerWait&) = delete;

    void begin();

    static constexpr int kMaxWaiting = 512;

private:
    std::optional<BlockingSection> section_;
    bool tried_ = false;
};

}  // namespace httplib
