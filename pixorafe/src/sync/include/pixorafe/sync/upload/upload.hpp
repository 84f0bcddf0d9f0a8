#pragma once
// The blob upload queue: blobs the server must receive wait in the replica's upload_queue
// until the upload worker has sent them, in chunks of 1 MiB.
//
// The worker never spins and never lets one entry hold back the others: a failure of the
// connection (offline, refused login, schema mismatch, 5xx) ends the batch and backs off
// 1 s doubling to 60 s; a failure of one entry (unreadable file, content refused) sets
// that entry aside for 1 min doubling to 1 h while the rest go on. A lasting server failure
// (a 500) does both: the batch waits, then the others go before that entry. Set-aside times live
// in the worker's memory; the table keeps only its attempts counter.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/channel.hpp"
#include "common/clock.hpp"
#include "pixorafe/sync/http/client.hpp"
#include "pixorafe/sync/replica/replica.hpp"
#include "pixoraserver_repo/blobs.hpp"

namespace pixorafe::sync::upload {

inline constexpr std::size_t UPLOAD_BATCH = 32;
inline constexpr std::size_t UPLOAD_CHUNK = 1'048'576;

// One pending entry as the worker reads it.
struct UploadEntry {
    std::filesystem::path path;
    std::string hash;
    std::string cls;
    std::int64_t seq = 0;
    std::int64_t attempts = 0;
    friend bool operator==(const UploadEntry&, const UploadEntry&) = default;
};

// Why one upload failed: the connection (the whole batch waits) or this entry alone.
struct UploadError {
    enum class Kind { Connection, Entry };
    Kind kind = Kind::Entry;
    std::string text;
    // A lasting server failure (a 500) also counts against the entry; a passing one
    // (502, 503, 504, offline) does not.
    bool counts_attempt = true;

    static UploadError entry(std::string t) { return {Kind::Entry, std::move(t), true}; }
    static UploadError connection(std::string t, bool counts = false) { return {Kind::Connection, std::move(t), counts}; }
    // The worker was told to stop in the middle of a blob; the entry stays pending as it was.
    static UploadError stopped() { return connection("upload stopped"); }
    // Sorts a server call's failure.
    static UploadError from_sync(const SyncError& e);
};

// Sends one blob to the server. `stop` is read before every chunk, so that a worker told to
// stop leaves a large blob after the chunk under way (with `UploadError::stopped`).
class BlobUploader {
public:
    virtual ~BlobUploader() = default;
    virtual std::expected<void, UploadError> upload(const std::filesystem::path& path, std::string_view cls,
                                                    std::string_view hash, const std::atomic<bool>& stop) = 0;
};

// Whether uploading is currently advisable.
struct UploadConditions {
    bool available = true;
    bool restricted = false;
    bool level_exempt = true;
    std::uint8_t level = 100;
    friend bool operator==(const UploadConditions&, const UploadConditions&) = default;
};

// The cell the client shell shares with the worker; reads copy all four values under the lock.
class UploadConditionsCell {
public:
    UploadConditions current() const {
        std::lock_guard lock(mu_);
        return value_;
    }
    void set(UploadConditions c) {
        std::lock_guard lock(mu_);
        value_ = c;
    }

private:
    mutable std::mutex mu_;
    UploadConditions value_;
};

struct UploadPolicy {
    bool skip_restricted = true;
    bool require_level_exempt = false;
    std::uint8_t min_level = 30;
};

// Closed when unavailable, restricted under a policy that skips that, or on a low level
// (or any level when the policy requires exemption) without exemption.
bool gate_open(const UploadConditions& c, const UploadPolicy& p);

// Runs the three-line insert; an existing (hash, class) entry in any state is success.
replica::ReplicaResult<void> enqueue_upload(replica::Replica& r, const std::filesystem::path& path,
                                            std::string_view hash, std::string_view cls);
// Queues every blob of the store, classes in store order; the number queued (existing
// entries included) or the first insert's error.
replica::ReplicaResult<std::uint64_t> queue_local_blobs(replica::Replica& r, pixoraserver::repo::FileBlobStore& store);
// Up to `limit` pending entries, oldest first.
replica::ReplicaResult<std::vector<UploadEntry>> upload_queue_next(replica::Replica& r, std::int64_t limit);
// Up to `limit` pending entries with seq above `after_seq`, oldest first.
replica::ReplicaResult<std::vector<UploadEntry>> upload_queue_after(replica::Replica& r, std::int64_t after_seq,
                                                                    std::int64_t limit);
replica::ReplicaResult<std::int64_t> pending_upload_count(replica::Replica& r);

struct Wake {};
using WakeChannel = common::Channel<Wake>;

// How a wait on the wake channel ended.
enum class WaitEnd { Message, Timeout, Closed };

// Waits on the channel for at most the duration (none: without limit). Tests replace it
// to record the durations without waiting.
using WakeWait = std::function<WaitEnd(WakeChannel&, std::optional<std::chrono::milliseconds>)>;
WaitEnd wait_on_channel(WakeChannel& ch, std::optional<std::chrono::milliseconds> limit);

struct DrainSeams {
    WakeWait wait = wait_on_channel;
    std::shared_ptr<common::Clock> clock = common::system_clock();
};

inline constexpr std::chrono::seconds CONNECTION_WAIT_FIRST{1};
inline constexpr std::chrono::seconds CONNECTION_WAIT_MAX{60};
inline constexpr std::chrono::seconds GATE_WAIT_FIRST{1};
inline constexpr std::chrono::seconds GATE_WAIT_MAX{60};
inline constexpr std::chrono::seconds SET_ASIDE_FIRST{60};
inline constexpr std::chrono::seconds SET_ASIDE_MAX{3600};

// The upload worker's body: drains the queue until the stop flag is set or every sender
// of the wake channel is gone. `report` gets each batch's count of uploaded blobs, except
// once the stop flag is set: a stopping worker must not wait for room to report.
void drain_upload_queue(replica::Replica& r, const std::shared_ptr<BlobUploader>& uploader,
                        const std::function<UploadConditions()>& conditions, const UploadPolicy& policy,
                        WakeChannel& wake, const std::atomic<bool>& stop,
                        const std::function<void(std::uint64_t)>& report, const DrainSeams& seams = {});

}  // namespace pixorafe::sync::upload

namespace pixorafe::sync::http {

// The most requests one upload of `chunks` chunks may take before it is given up.
inline std::uint64_t upload_request_limit(std::uint64_t chunks) { return 2 * chunks + 2; }

// Sends one file in 1 MiB chunks, each read from the file at its offset; the server's
// staged count says where the next chunk starts. A set `stop` ends it before the next chunk.
std::expected<void, upload::UploadError> upload_blob(const RemoteClient& c, const std::filesystem::path& path,
                                                     std::string_view cls, std::string_view hash,
                                                     std::size_t chunk_size = upload::UPLOAD_CHUNK,
                                                     const std::atomic<bool>* stop = nullptr);

// The RemoteClient as the worker's uploader.
class RemoteBlobUploader final : public upload::BlobUploader {
public:
    explicit RemoteBlobUploader(RemoteClient c) : client_(std::move(c)) {}
    std::expected<void, upload::UploadError> upload(const std::filesystem::path& path, std::string_view cls,
                                                    std::string_view hash, const std::atomic<bool>& stop) override {
        return upload_blob(client_, path, cls, hash, upload::UPLOAD_CHUNK, &stop);
    }

private:
    RemoteClient client_;
};

}  // namespace pixorafe::sync::http
