#pragma once
#include <functional>
// The App's background threads that run for the whole program: detection, the back-fill of
// derived images and the two tile loaders. Each reports only through the App's event channel.

#include <memory>
#include <mutex>
#include <condition_variable>

#include "common/channel.hpp"
#include "pixorafe/app/app.hpp"
#include "pixorafe/sync/http/client.hpp"

namespace pixorafe::app {

// Asks a worker to end; its waits end early once asked. The sync worker is also woken
// through it when a local change waits to be pushed: a wake ends its long poll and its
// back-off at once.
class StopSignal {
public:
    void stop();
    bool stopped() const;
    // Waits `d` on `clock`, or less once stopped (on the system clock); true when stopped.
    bool wait(common::Clock& clock, std::chrono::nanoseconds d);

    // A local change waits: wakes the worker (its long poll ends, its back-off is cut short).
    void wake();
    // Whether a wake came since the last call, clearing it.
    bool take_wake();
    bool woken() const;
    // As `wait`, ending early on a wake as well (which it leaves to take_wake).
    bool wait_or_wake(common::Clock& clock, std::chrono::nanoseconds d);
    // Fired by stop() and wake(): cuts the worker's long poll short.
    sync::http::Interrupt& interrupt() { return interrupt_; }
    // Fired by stop() alone: cuts the pushes and pulls of a pass under way short, so that a
    // session that ended sends nothing more and holds nobody up (the push turn among them).
    sync::http::Interrupt& stop_interrupt() { return stop_interrupt_; }

private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool stopped_ = false;
    bool woken_ = false;
    sync::http::Interrupt interrupt_;
    sync::http::Interrupt stop_interrupt_;
};

// Waits of the sync worker.
inline constexpr std::chrono::seconds SYNC_RETRY_FIRST{5};
inline constexpr std::chrono::seconds SYNC_RETRY_LAST{60};
inline constexpr std::chrono::seconds SCHEMA_RETRY{60};
// An empty notice back sooner than this was not held by the server; this many in a row and the
// worker waits as after a failure before asking again.
inline constexpr std::chrono::seconds NOTICE_QUICK_ANSWER{1};
inline constexpr int NOTICE_QUICK_EMPTY_LIMIT = 5;
inline constexpr std::chrono::seconds PASSKEY_SIGN_IN_DEADLINE{300};

struct SyncWorkerSetup {
    WorkerSender events;
    std::string server;
    std::string token;
    std::filesystem::path replica_path;
    std::vector<std::string> scopes;
    std::shared_ptr<StopSignal> stop;
    std::shared_ptr<common::Clock> clock = common::system_clock();
    sync::http::Agent agent = sync::http::Agent();
};
// The session's one pusher. Runs a pass when woken (a local change), while the outbox holds
// entries, and for each change notice of the server; between them it waits in the long poll.
// A failed notice or pass waits 5 s, doubling to 60 s, until a pass succeeds; a schema
// mismatch waits 60 s. Each pass's outcome is posted as SyncFinished (a failure only when its
// text differs from the last one posted).
void sync_worker(SyncWorkerSetup setup);

void password_sign_in_worker(WorkerSender events, std::string server, std::string user, std::string password,
                             sync::http::Agent agent = sync::http::Agent());
void passkey_sign_in_worker(WorkerSender events, std::string server, std::string user,
                            std::shared_ptr<common::Clock> clock = common::system_clock(),
                            sync::http::Agent agent = sync::http::Agent());
void revoke_worker(std::string server, std::string token, sync::http::Agent agent = sync::http::Agent());
void import_worker(WorkerSender events, std::filesystem::path source, std::filesystem::path replica_path,
                   std::filesystem::path data_dir, std::string user, std::string scope);
void adopt_library_worker(WorkerSender events, std::filesystem::path replica_path, std::filesystem::path data_dir);
// The native picker: zenity's folder or zip file selection; cancelled, no display or no zenity
// posts no path.
void pick_worker(WorkerSender events, bool archive);

// Room of the tile request channel; a request offered while it is full is dropped.
inline constexpr std::size_t TILE_REQUEST_CAPACITY = 1024;

// Starts the detection thread once; a second call does nothing.
void start_detection(App& app);
// Starts the detached back-fill thread: it posts BackfillFinished with the items it completed.
void start_backfill(App& app);
// The back-fill thread's body: 0 when the replica does not open or the back-fill fails.
void backfill_worker(const std::filesystem::path& replica_path, const std::filesystem::path& data_dir,
                     const WorkerSender& events);

// Creates the request channel and starts the two detached tile loaders on it.
common::ChannelPtr<state::cache::TileRequest> start_tile_loaders(const App& app);
// One request's answer: the decoded picture, or none when the blob is missing, not an AVIF still
// or too large.
std::optional<gfx::bitmap::Bitmap> load_tile(sync::blobcache::BlobCache& cache, const state::cache::TileRequest& request);
// A loader's loop: until the request channel closes or the App is gone.
void tile_loader(common::ChannelPtr<state::cache::TileRequest> requests, WorkerSender events,
                 sync::blobcache::BlobCache cache);

// Runs a one-shot worker on a thread of its own. The process waits for running ones (up to 2 s) when
// it exits normally, so none is cut off inside a library while static objects are destroyed.
void spawn_worker(std::function<void()> work);

}  // namespace pixorafe::app
