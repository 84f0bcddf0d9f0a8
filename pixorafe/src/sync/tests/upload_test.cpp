// The blob upload queue: queueing a local store, the worker's batches, waits and set-aside
// entries against a scripted uploader, and upload_blob against a server that stages
// chunks in a real FileBlobStore.

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "http_support.hpp"
#include "pixorafe/sync/upload/upload.hpp"
#include "pixoraserver_repo/util.hpp"
#include "rows_support.hpp"
#include "test_support.hpp"

namespace pixorafe::sync::upload {
namespace {

namespace repo = pixoraserver::repo;
using std::chrono::milliseconds;

std::string hash_of(std::string_view bytes) { return repo::blobs::sha256_hex(bytes); }

// The stream is a temporary, so it is flushed and closed at the end of the statement and a later
// reader sees the whole content. Opening it truncates an existing file, so a second call replaces
// the content instead of adding to it.
void write_file(const std::filesystem::path& p, std::string_view bytes) {
    std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// One temporary directory with an open replica in it. The directory is declared first because the
// replica's initialiser uses it, and because members are destroyed in reverse order, so the
// replica goes before its directory.
struct Fixture {
    testing::TempDir dir;
    // Opening can fail and a member initialiser cannot use ASSERT, so the error is thrown and ends
    // the test that declares the fixture.
    replica::Replica r = [&] {
        auto x = replica::open_replica(dir / "replica.sqlite");
        if (!x) throw std::runtime_error(x.error().message());
        return std::move(*x);
    }();
    // Entries named e01, e02 ... with hashes h01 ... (the scripted uploader reads only names).
    void queue(int n, int first = 1) {
        // A failing ASSERT_TRUE here returns from this helper alone; the calling test goes on with
        // fewer entries. `first` lets a caller continue the numbering: queue(2, 4) adds e04 and
        // e05.
        for (int i = first; i < first + n; ++i)
            ASSERT_TRUE(enqueue_upload(r, dir / fmt::format("e{:02}", i), fmt::format("h{:02}", i), "thumb"));
    }
    // Reads the stored column, not the worker's memory. The entry must have been queued, since the
    // first row is taken without checking that there is one.
    std::int64_t attempts(int i) {
        return std::stoll(testing::column_texts(r, fmt::format("SELECT attempts FROM upload_queue WHERE hash = 'h{:02}'", i))[0]);
    }
    std::string state(int i) {
        return testing::column_texts(r, fmt::format("SELECT state FROM upload_queue WHERE hash = 'h{:02}'", i))[0];
    }
};

// Stands in for the network: the script decides each result from the hash alone, and the path, the
// class and the stop flag are ignored. A test that wants a stop during an upload has to arrange it
// inside the script.
class ScriptedUploader final : public BlobUploader {
public:
    using Fn = std::function<std::expected<void, UploadError>(std::string_view hash)>;
    explicit ScriptedUploader(Fn fn) : fn_(std::move(fn)) {}
    std::expected<void, UploadError> upload(const std::filesystem::path&, std::string_view,
                                            std::string_view hash, const std::atomic<bool>&) override {
        // Recorded before the script runs, so failed uploads and repeats are listed too, in the
        // order the worker tried them.
        calls.emplace_back(hash);
        return fn_(hash);
    }
    std::vector<std::string> calls;

private:
    Fn fn_;
};

// Records every wait; moves the manual clock on by a timed wait and ends the worker (a
// closed channel) at the wait numbered `close_at`.
struct RecordingWait {
    // Shared with the worker through seams(): when a wait advances it, the worker sees later time
    // and set-aside entries become due without real sleeping.
    std::shared_ptr<common::ManualClock> clock = std::make_shared<common::ManualClock>();
    std::vector<std::optional<milliseconds>> waits;
    std::size_t close_at = 1;
    // The returned function keeps a pointer to this record, so the record must outlive the drain
    // that uses it.
    DrainSeams seams() {
        return DrainSeams{[this](WakeChannel&, std::optional<milliseconds> d) {
                              waits.push_back(d);
                              // The closing wait is recorded first, so `waits` ends up with
                              // `close_at` entries, but the clock does not move for it. With
                              // close_at = 3, three waits are listed and only the first two
                              // advance time.
                              if (waits.size() >= close_at) return WaitEnd::Closed;
                              // A wait without a duration has nothing to advance by; it reports a
                              // timeout and leaves the clock as it was.
                              if (d) clock->advance(*d);
                              return WaitEnd::Timeout;
                          },
                          clock};
    }
};

// Runs the worker on the test's own thread and collects what it reports as uploaded, one number
// per report.
struct Drain {
    std::vector<std::uint64_t> reports;
    void drain(Fixture& f, const std::shared_ptr<BlobUploader>& up, RecordingWait& w,
               UploadConditions cond = {}) {
        // Nothing is sent on this channel and the stop flag stays false. The run ends when the
        // recorded wait answers Closed, so a test controls its length through `close_at`.
        WakeChannel ch(4);
        std::atomic<bool> stop{false};
        drain_upload_queue(f.r, up, [cond] { return cond; }, UploadPolicy{}, ch, stop,
                           [this](std::uint64_t n) { reports.push_back(n); }, w.seams());
    }
};

std::vector<std::optional<milliseconds>> secs(std::initializer_list<int> s) {
    std::vector<std::optional<milliseconds>> out;
    for (int x : s) out.emplace_back(milliseconds(x * 1000));
    return out;
}

TEST(UploadQueue, QueueingAStoreTakesEachBlobOnceAndOnlyHexNames) {
    Fixture f;
    repo::FileBlobStore store(f.dir / "blobs");
    const std::string orig = "original bytes", thumb = "thumb bytes", preview = "preview bytes";
    ASSERT_TRUE(store.put(repo::BlobClass::Orig, hash_of(orig), orig));
    ASSERT_TRUE(store.put(repo::BlobClass::Thumb, hash_of(thumb), thumb));
    ASSERT_TRUE(store.put(repo::BlobClass::Preview, hash_of(preview), preview));
    // Placed beside the real thumb blob, in the directory the store itself uses, so the scan meets
    // it and has to reject it by its name.
    write_file(f.dir / "blobs" / "blobs" / "thumb" / "not-a-hash", "x");

    auto n = queue_local_blobs(f.r, store);
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(*n, 3u);
    // The second pass again returns 3 although the table still holds three rows: the result counts
    // the blobs the store holds, not the rows newly added.
    auto again = queue_local_blobs(f.r, store);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, 3u);
    EXPECT_EQ(testing::count(f.r, "upload_queue"), 3);
    // Ordering by seq shows the queueing order by class, which is why index 1 of the batch below
    // is the thumb.
    EXPECT_EQ(testing::column_texts(f.r, "SELECT class FROM upload_queue ORDER BY seq"),
              (std::vector<std::string>{"orig", "thumb", "preview"}));
    auto pending = pending_upload_count(f.r);
    ASSERT_TRUE(pending);
    EXPECT_EQ(*pending, 3);
    auto next = upload_queue_next(f.r, 32);
    ASSERT_TRUE(next);
    ASSERT_EQ(next->size(), 3u);
    EXPECT_EQ((*next)[1].hash, hash_of(thumb));
    EXPECT_EQ((*next)[1].path, f.dir / "blobs" / "blobs" / "thumb" / hash_of(thumb));
}

// A data directory given relative to the working directory (`--data-dir lib`): the queue
// outlives the run, and a later run started elsewhere must still find the files it names.
TEST(UploadQueue, ABlobOfAStoreUnderARelativeDirectoryIsFoundFromAnotherWorkingDirectory) {
    Fixture f;
    // The working directory belongs to the whole process. It is put back before the first ASSERT,
    // because a failing ASSERT returns at once and would leave later tests in a directory that is
    // about to be deleted. Results are therefore held in variables until then.
    const std::filesystem::path before = std::filesystem::current_path();
    std::filesystem::create_directories(f.dir / "elsewhere");
    std::filesystem::current_path(f.dir.path());
    const std::string orig = "original bytes";
    repo::FileBlobStore store(std::filesystem::path("lib") / "blobs");
    const bool put = store.put(repo::BlobClass::Orig, hash_of(orig), orig).has_value();
    auto n = queue_local_blobs(f.r, store);
    std::filesystem::current_path(f.dir / "elsewhere");
    auto next = upload_queue_next(f.r, 32);
    std::filesystem::current_path(before);
    ASSERT_TRUE(put);
    ASSERT_TRUE(n) << n.error().message();
    ASSERT_TRUE(next);
    ASSERT_EQ(next->size(), 1u);
    // The expected path starts at the fixture's directory although the store was given
    // "lib/blobs", so the queue must have stored a path resolved at queueing time.
    EXPECT_EQ((*next)[0].path, f.dir / "lib" / "blobs" / "blobs" / "orig" / hash_of(orig));
}

TEST(UploadWorker, FortyEntriesGoInBatchesOf32And8ThenWaitForAWake) {
    Fixture f;
    f.queue(40);
    auto up = std::make_shared<ScriptedUploader>([](std::string_view) { return std::expected<void, UploadError>(); });
    RecordingWait w;
    Drain run;
    run.drain(f, up, w);
    EXPECT_EQ(run.reports, (std::vector<std::uint64_t>{32, 8}));
    // One wait, with no duration: with nothing pending and nothing set aside there is no time to
    // wake at, so only the channel can wake the worker.
    EXPECT_EQ(w.waits, (std::vector<std::optional<milliseconds>>{std::nullopt}));
    EXPECT_EQ(testing::count(f.r, "upload_queue WHERE state = 'done'"), 40);
}

TEST(UploadWorker, AConnectionFailureEndsTheBatchAndBacksOff) {
    Fixture f;
    f.queue(40);
    auto up = std::make_shared<ScriptedUploader>([](std::string_view h) -> std::expected<void, UploadError> {
        if (h == "h05") return std::unexpected(UploadError::from_sync(SyncError::offline("refused")));
        return {};
    });
    RecordingWait w;
    // Three waits mean three tries of h05: the first ends the opening batch after four successes,
    // the next two follow the 1 s and 2 s waits, and the 4 s wait closes the run.
    w.close_at = 3;
    Drain run;
    run.drain(f, up, w);
    EXPECT_EQ(run.reports, (std::vector<std::uint64_t>{4}));
    EXPECT_EQ(w.waits, secs({1, 2, 4}));
    // Entry 5 was tried once after each wait; nothing behind it was touched.
    EXPECT_EQ(up->calls, (std::vector<std::string>{"h01", "h02", "h03", "h04", "h05", "h05", "h05"}));
    for (int i = 5; i <= 40; ++i) {
        EXPECT_EQ(f.state(i), "pending");
        EXPECT_EQ(f.attempts(i), 0) << i;
    }
}

TEST(UploadWorker, FailuresThatCountAgainstTheEntryAndThoseThatDoNot) {
    struct Case {
        SyncError error;
        UploadError::Kind kind;
        bool counts;
    };
    // Kind and counting are separate answers. A 500 is a connection failure, so the worker backs
    // off, yet it also counts against the entry; 502, 503, 401 and 403 back off without counting.
    // A 400, or a server error with no status, blames the entry.
    const Case cases[] = {
        {SyncError::offline("refused"), UploadError::Kind::Connection, false},
        {SyncError::server("http 503", 503), UploadError::Kind::Connection, false},
        {SyncError::server("http 502", 502), UploadError::Kind::Connection, false},
        {SyncError::server("http 500", 500), UploadError::Kind::Connection, true},
        {SyncError::denied("http 401", 401), UploadError::Kind::Connection, false},
        {SyncError::denied("http 403", 403), UploadError::Kind::Connection, false},
        {SyncError::schema_mismatch(), UploadError::Kind::Connection, false},
        {SyncError::denied("http 400", 400), UploadError::Kind::Entry, true},
        {SyncError::server("bad blob response"), UploadError::Kind::Entry, true},
    };
    for (const auto& c : cases) {
        const UploadError e = UploadError::from_sync(c.error);
        EXPECT_EQ(e.kind, c.kind) << c.error.message();
        EXPECT_EQ(e.counts_attempt, c.counts) << c.error.message();
        EXPECT_EQ(e.text, c.error.message());
    }

    // Five 503s count nothing; a 500 counts one.
    Fixture f;
    f.queue(1);
    int n = 0;
    auto up = std::make_shared<ScriptedUploader>([&](std::string_view) -> std::expected<void, UploadError> {
        ++n;
        // Calls 1 to 5 answer 503 and call 6 answers 500. The sixth wait closes the run, so there
        // is no seventh call.
        return std::unexpected(UploadError::from_sync(n <= 5 ? SyncError::server("http 503", 503)
                                                             : SyncError::server("http 500", 500)));
    });
    RecordingWait w;
    w.close_at = 6;
    Drain run;
    run.drain(f, up, w);
    EXPECT_EQ(f.attempts(1), 1);
    // The wait doubles with each failure in a row, whether or not it counts: the 500 at the sixth
    // call still gets the connection's 32 s here, not the 60 s of a set-aside entry.
    EXPECT_EQ(w.waits, secs({1, 2, 4, 8, 16, 32}));
}

TEST(UploadWorker, AnEntryFailureSetsThatEntryAsideAndTheRestGoOn) {
    Fixture f;
    f.queue(32);
    auto up = std::make_shared<ScriptedUploader>([](std::string_view h) -> std::expected<void, UploadError> {
        if (h == "h05") return std::unexpected(UploadError::entry("read e05: No such file or directory"));
        return {};
    });
    RecordingWait w;
    w.close_at = 3;
    Drain run;
    run.drain(f, up, w);
    EXPECT_EQ(run.reports, (std::vector<std::uint64_t>{31}));
    // The set-aside time doubles with the entry's attempts: 60 s after the first, 120 s after the
    // second, 240 s after the third. Each advance of the clock makes h05 due again, and a retry
    // that uploads nothing adds no report.
    EXPECT_EQ(w.waits, secs({60, 120, 240}));
    EXPECT_EQ(f.attempts(5), 3);
    EXPECT_EQ(f.state(5), "pending");
    EXPECT_EQ(testing::count(f.r, "upload_queue WHERE state = 'done'"), 31);
}

// A server that answers 500 on one hash for ever: after the connection's wait the other
// entries go, and the failing one waits its set-aside time.
TEST(UploadWorker, AHashAnswered500ForEverHoldsBackNoOtherEntry) {
    Fixture f;
    f.queue(3);
    auto up = std::make_shared<ScriptedUploader>([](std::string_view h) -> std::expected<void, UploadError> {
        if (h == "h01") return std::unexpected(UploadError::from_sync(SyncError::server("http 500", 500)));
        return {};
    });
    RecordingWait w;
    w.close_at = 2;
    Drain run;
    run.drain(f, up, w);
    EXPECT_EQ(up->calls, (std::vector<std::string>{"h01", "h02", "h03"}));
    EXPECT_EQ(run.reports, (std::vector<std::uint64_t>{2}));
    // The 500 costs the connection 1 s and sets h01 aside for 60 s from the same moment. After
    // that 1 s h02 and h03 go, and 60 − 1 = 59 s remain until h01 is due.
    EXPECT_EQ(w.waits, secs({1, 59}));
    EXPECT_EQ(f.state(1), "pending");
    EXPECT_EQ(f.attempts(1), 1);
    EXPECT_EQ(f.state(2), "done");
    EXPECT_EQ(f.state(3), "done");
}

TEST(UploadWorker, AGoodEntryBehindFortyBadOnesGoesInTheFirstSweep) {
    Fixture f;
    f.queue(41);
    auto up = std::make_shared<ScriptedUploader>([](std::string_view h) -> std::expected<void, UploadError> {
        if (h != "h41") return std::unexpected(UploadError::entry("read: gone"));
        return {};
    });
    RecordingWait w;
    Drain run;
    run.drain(f, up, w);
    EXPECT_EQ(run.reports, (std::vector<std::uint64_t>{1}));
    // Each entry is tried once. The first batch of 32 fails whole and is set aside, so the next
    // batch holds the other nine, h33 to h41, and the one success is the only report.
    EXPECT_EQ(up->calls.size(), 41u);
    EXPECT_EQ(f.state(41), "done");
    EXPECT_EQ(w.waits, secs({60}));  // first wait: until the bad ones are due again
}

TEST(UploadWorker, GateFollowsItsTableAndAClosedGateBacksOffTo60Seconds) {
    struct Case {
        UploadConditions c;
        UploadPolicy p;
        bool open;
    };
    // Conditions read available, restricted, level_exempt, level; the policy reads
    // skip_restricted, require_level_exempt and the lowest level. Level 29 against 30 is closed
    // and 30 is open, so the bound is inclusive. Being exempt opens the gate even at level 0,
    // while requiring the exemption closes it even at 100.
    const Case cases[] = {
        {{true, false, true, 100}, {true, false, 30}, true},
        {{false, false, true, 100}, {true, false, 30}, false},
        {{true, true, true, 100}, {true, false, 30}, false},
        {{true, true, true, 100}, {false, false, 30}, true},
        {{true, false, false, 29}, {true, false, 30}, false},
        {{true, false, false, 30}, {true, false, 30}, true},
        {{true, false, false, 100}, {true, true, 30}, false},
        {{true, false, true, 0}, {true, true, 30}, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(gate_open(c.c, c.p), c.open)
            << c.c.available << c.c.restricted << c.c.level_exempt << int(c.c.level) << c.p.skip_restricted
            << c.p.require_level_exempt;

    Fixture f;
    f.queue(3);
    auto up = std::make_shared<ScriptedUploader>([](std::string_view) { return std::expected<void, UploadError>(); });
    RecordingWait w;
    w.close_at = 9;
    Drain run;
    run.drain(f, up, w, UploadConditions{false, false, true, 100});
    // Doubling would give 64 after 32, but the wait is capped at 60 and stays there. The entries
    // are not touched while the gate is closed.
    EXPECT_EQ(w.waits, secs({1, 2, 4, 8, 16, 32, 60, 60, 60}));
    EXPECT_TRUE(up->calls.empty());
}

TEST(UploadWorker, AWakeStartsAnEmptyQueueAndStopEndsItAfterTheCurrentUpload) {
    Fixture f;
    WakeChannel ch(4);
    std::atomic<bool> stop{false};
    // Two signals fix the order between the threads: `in_upload` tells the test that the first
    // upload has begun, and `release` holds that upload open until the stop flag is set.
    std::promise<void> in_upload;
    std::promise<void> release;
    auto released = release.get_future().share();
    int n = 0;
    auto up = std::make_shared<ScriptedUploader>([&](std::string_view) -> std::expected<void, UploadError> {
        // Only the first call signals and blocks. Setting the promise a second time would throw,
        // so a further upload must pass straight through for the count below to show it.
        if (++n == 1) {
            in_upload.set_value();
            released.wait();
        }
        return {};
    });
    std::vector<std::uint64_t> reports;
    std::thread worker([&] {
        // The worker opens its own connection to the same database file, because this test's
        // thread queues entries through the fixture's replica meanwhile.
        auto conn = replica::open_replica(f.dir / "replica.sqlite");
        ASSERT_TRUE(conn);
        drain_upload_queue(*conn, up, [] { return UploadConditions{}; }, UploadPolicy{}, ch, stop,
                           [&](std::uint64_t k) { reports.push_back(k); });
    });
    f.queue(3);
    // Sent after the entries are queued, so a worker already waiting on the empty queue finds them
    // when it wakes.
    ASSERT_EQ(ch.try_send(Wake{}), common::SendResult::Sent);
    in_upload.get_future().wait();
    // Set while the first upload is still held, and before it is released, so the flag is already
    // true when the worker comes to decide about entry 2.
    stop = true;
    (void)ch.try_send(Wake{});
    release.set_value();
    worker.join();
    // `calls` and `reports` have no lock; they are read after the join, when the worker can no
    // longer write to them.
    EXPECT_EQ(up->calls.size(), 1u);
    EXPECT_TRUE(reports.empty());  // stopping, it reports nothing; the replica has the upload
    EXPECT_EQ(f.state(1), "done");
    EXPECT_EQ(f.state(2), "pending");

    // A closed channel ends a worker that waits on an empty queue.
    Fixture g;
    WakeChannel ch2(4);
    std::atomic<bool> stop2{false};
    std::thread w2([&] {
        drain_upload_queue(g.r, up, [] { return UploadConditions{}; }, UploadPolicy{}, ch2, stop2,
                           [](std::uint64_t) {});
    });
    // The close may come before the worker starts waiting or during the wait; either way the drain
    // has to return, or the join would hang. The uploader is passed again but has no entry to be
    // called for.
    ch2.close();
    w2.join();
}

// The blob PUT over a real FileBlobStore, recording each chunk's offset and size.
struct BlobServer {
    repo::FileBlobStore store;
    // Guards `chunks`, which the request handler appends to while the test's thread may be
    // reading.
    std::mutex mu;
    std::vector<std::pair<std::uint64_t, std::size_t>> chunks;
    // When it returns a response, that is the answer and the chunk is neither recorded nor staged.
    // An empty optional, or no function set, lets the request go on to the store.
    std::function<std::optional<httplib::Response>()> override_answer;
    // Declared last because its handler uses the members above: it is built after them and
    // destroyed before them.
    testing::ScriptedServer srv;

    explicit BlobServer(std::filesystem::path root)
        : store(std::move(root)), srv([this](const httplib::Request& req, httplib::Connection&) {
              return answer(req);
          }) {}

    httplib::HandlerOutcome answer(const httplib::Request& req) {
        if (override_answer)
            if (auto a = override_answer()) return std::move(*a);
        const std::string hash = std::string(req.path.substr(std::string_view("/api/blobs/").size()));
        auto q = [&](std::string_view k) { return std::string(req.query_param(k).value_or("")); };
        const std::uint64_t offset = std::stoull(q("offset"));
        {
            // The lock covers the recording alone and is released before the store does its work.
            std::lock_guard lock(mu);
            chunks.emplace_back(offset, req.body.size());
        }
        auto c = repo::parse_blob_class(q("class"));
        auto step = store.stage_chunk(*c, hash, offset,
                                      {reinterpret_cast<const unsigned char*>(req.body.data()), req.body.size()},
                                      q("done") == "1");
        // A chunk the store rejects is answered 400, which the uploader's error mapping treats as
        // the entry's fault, not the connection's.
        if (!step) return testing::json_answer(400, fmt::format(R"({{"message":"{}"}})", step.error().message()));
        if (step->done) return testing::json_answer(200, R"({"done":true})");
        return testing::json_answer(200, fmt::format(R"({{"staged":{}}})", step->staged));
    }
};

// The i / 7 term keeps chunks from looking alike. i * 131 alone repeats every 256 bytes, so chunks
// of 1'048'576 bytes would be identical and a swapped pair would keep the hash. With it, byte 0 is
// 0, while byte 1'048'576 is 149'796 & 0xff = 36.
std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
    return s;
}

TEST(UploadBlob, SendsChunksFromTheFileAndTheServerStoresTheBlob) {
    struct Case {
        std::size_t size;
        std::vector<std::pair<std::uint64_t, std::size_t>> chunks;
    };
    // The sizes sit on the chunk boundary: exactly one chunk brings no empty chunk after it, one
    // byte more brings a chunk of one byte, and 3'000'000 leaves 3'000'000 − 2'097'152 = 902'848
    // for the third.
    const Case cases[] = {
        {0, {{0, 0}}},
        {1'048'576, {{0, 1'048'576}}},
        {1'048'577, {{0, 1'048'576}, {1'048'576, 1}}},
        {3'000'000, {{0, 1'048'576}, {1'048'576, 1'048'576}, {2'097'152, 902'848}}},
    };
    for (const auto& c : cases) {
        // Each case gets its own directory and server, so the recorded chunks and requests begin
        // empty.
        testing::TempDir dir;
        BlobServer server(dir / "server");
        const std::string bytes = pattern(c.size);
        write_file(dir / "file", bytes);
        const auto client = http::bearer_client(server.srv.url(), "t");
        auto r = http::upload_blob(client, dir / "file", "orig", hash_of(bytes));
        EXPECT_EQ(server.chunks, c.chunks) << c.size;
        if (c.size == 0) {
            // One empty chunk with the done flag; this store keeps no empty blob.
            EXPECT_TRUE(server.srv.requests().at(0).target.ends_with("offset=0&done=1"));
            continue;
        }
        ASSERT_TRUE(r) << r.error().text;
        auto found = server.store.locate(hash_of(bytes));
        // Two checks in one: the lookup itself succeeded, and it found a blob. The path is read
        // only after both hold.
        ASSERT_TRUE(found && *found);
        std::ifstream in((*found)->first, std::ios::binary);
        const std::string stored((std::istreambuf_iterator<char>(in)), {});
        EXPECT_EQ(hash_of(stored), hash_of(bytes));
        // The last chunk, and only it, carries the done flag.
        const auto reqs = server.srv.requests();
        for (std::size_t i = 0; i < reqs.size(); ++i)
            EXPECT_EQ(reqs[i].target.ends_with("done=1"), i + 1 == reqs.size()) << reqs[i].target;
    }
}

TEST(UploadBlob, FailuresOfTheFileAndOfAServerThatNeverFinishes) {
    testing::TempDir dir;
    BlobServer server(dir / "server");
    const auto client = http::bearer_client(server.srv.url(), "t");

    auto missing = http::upload_blob(client, dir / "nope", "orig", hash_of("x"));
    ASSERT_FALSE(missing);
    // A missing file is the entry's failure, so the worker sets that entry aside and does not hold
    // up the queue behind it.
    EXPECT_EQ(missing.error().kind, UploadError::Kind::Entry);
    EXPECT_EQ(missing.error().text, fmt::format("read {}: No such file or directory", (dir / "nope").string()));

    // A server that stages nothing forever: 2 x 2 chunks + 2 requests, then given up.
    server.override_answer = [] { return std::optional(testing::json_answer(200, R"({"staged":0})")); };
    write_file(dir / "two", pattern(1'500'000));
    auto endless = http::upload_blob(client, dir / "two", "orig", hash_of(pattern(1'500'000)));
    ASSERT_FALSE(endless);
    EXPECT_EQ(endless.error().text, "server: blob upload did not finish after 6 requests");
    // Counted over the server's whole life, so it also shows that the missing file above caused no
    // request.
    EXPECT_EQ(server.srv.requests().size(), 6u);
}

// A stop set while a chunk is on its way ends the blob before the next chunk: the entry stays
// pending with no attempt counted, and the stopping worker reports nothing.
TEST(UploadBlob, AStopDuringAChunkEndsTheBlobBeforeTheNextChunk) {
    Fixture f;
    BlobServer server(f.dir / "server");
    const std::string bytes = pattern(5 * UPLOAD_CHUNK);
    write_file(f.dir / "big", bytes);
    ASSERT_TRUE(enqueue_upload(f.r, f.dir / "big", hash_of(bytes), "orig"));
    std::atomic<bool> stop{false};
    server.override_answer = [&]() -> std::optional<httplib::Response> {
        std::lock_guard lock(server.mu);
        // This runs before the current chunk is recorded, so a size of 1 means the second chunk
        // has arrived. That chunk is still staged and recorded, which makes two in all out of
        // five. The lock ends with this function; the handler takes the same mutex afterwards and
        // would block if it were still held.
        if (server.chunks.size() == 1) stop = true;  // while the second chunk is being answered
        return std::nullopt;
    };

    auto up = std::make_shared<http::RemoteBlobUploader>(http::bearer_client(server.srv.url(), "t"));
    std::vector<std::uint64_t> reports;
    WakeChannel ch(4);
    // No seams are passed here: the run has to end through the stop flag alone, since nothing
    // closes the channel.
    drain_upload_queue(f.r, up, [] { return UploadConditions{}; }, UploadPolicy{}, ch, stop,
                       [&](std::uint64_t n) { reports.push_back(n); });
    EXPECT_EQ(server.chunks.size(), 2u);
    EXPECT_TRUE(reports.empty());
    EXPECT_EQ(testing::column_texts(f.r, "SELECT state || ' ' || attempts FROM upload_queue"),
              (std::vector<std::string>{"pending 0"}));

    // The same through the uploader alone: the stop's own error, counting no attempt.
    stop = true;
    // With the flag set beforehand no chunk is sent at all, so the server's count stays at the two
    // from the run above.
    auto direct = up->upload(f.dir / "big", "orig", hash_of(bytes), stop);
    ASSERT_FALSE(direct);
    EXPECT_EQ(direct.error().kind, UploadError::Kind::Connection);
    EXPECT_FALSE(direct.error().counts_attempt);
    EXPECT_EQ(direct.error().text, "upload stopped");
    EXPECT_EQ(server.chunks.size(), 2u);
}

TEST(UploadBlob, AFileChangedAfterQueueingIsRefusedSetAsideAndNeverStored) {
    Fixture f;
    BlobServer server(f.dir / "server");
    const std::string bytes = pattern(2'000'000);
    const std::string name = hash_of(bytes);
    write_file(f.dir / "photo", bytes);
    ASSERT_TRUE(enqueue_upload(f.r, f.dir / "photo", name, "orig"));
    // The queue still holds the hash of the old content. The new content has the same first
    // 2'000'000 bytes and one more, so the difference shows only at the very end of the file.
    write_file(f.dir / "photo", pattern(2'000'001));

    auto up = std::make_shared<http::RemoteBlobUploader>(http::bearer_client(server.srv.url(), "t"));
    RecordingWait w;
    Drain run;
    run.drain(f, up, w);
    EXPECT_TRUE(run.reports.empty());
    // A wait of 60 s and one attempt are the marks of an entry set aside; a connection failure
    // would have waited 1 s.
    EXPECT_EQ(w.waits, secs({60}));
    EXPECT_EQ(testing::column_texts(f.r, "SELECT state || ' ' || attempts FROM upload_queue"),
              (std::vector<std::string>{"pending 1"}));
    auto found = server.store.locate(name);
    // The lookup must succeed before its empty result means anything; an error would otherwise
    // pass for "not stored".
    ASSERT_TRUE(found);
    EXPECT_FALSE(*found);
}

}  // namespace
}  // namespace pixorafe::sync::upload
