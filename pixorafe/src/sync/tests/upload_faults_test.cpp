// Uploads through a loopback proxy in front of the real server's routes: the proxy logs
// each chunk's offset and, as scripted per request, forwards it, answers 500, 502, 503 or
// 504 itself, cuts the connection in mid-chunk, or forwards it and loses the server's answer.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <thread>

#include "pixorafe/sync/upload/upload.hpp"
#include "pixorafe/sync/blobcache/blobcache.hpp"
#include "pixoraserver_repo/util.hpp"
#include "pixoraserver_server/accounts.hpp"
#include "pixorafe/sync/http/calls.hpp"
#include "pixorafe/sync/replica/outbox.hpp"
#include "pixorafe/sync/replica/sync_pass.hpp"
#include "pixoraserver_repo/blobs.hpp"
#include "server_process.hpp"
#include "support.hpp"
#include "test_support.hpp"

namespace pixorafe::sync::upload {
namespace {

namespace repo = pixoraserver::repo;

// LoseAnswer: the server handles the request in full, then the proxy runs its lost-answer
// hook (a test kills the server there) and closes the client's connection without a byte.
enum class Act { Forward, Answer500, Answer502, Answer503, Answer504, Cut, LoseAnswer };

// The status line the proxy answers with itself, or none.
const char* own_answer(Act act) {
    // There is no default case, so each Act is listed by hand. nullptr leaves the request to be
    // passed on to the server; Cut has already returned from serve by the time this is asked.
    switch (act) {
        case Act::Answer500: return "500 Internal Server Error";
        case Act::Answer502: return "502 Bad Gateway";
        case Act::Answer503: return "503 Service Unavailable";
        case Act::Answer504: return "504 Gateway Timeout";
        case Act::Forward:
        case Act::Cut:
        case Act::LoseAnswer: return nullptr;
    }
    return nullptr;
}

// The zeroed sin_port asks the kernel for a free port, and getsockname then reads back which one
// it chose, so tests running side by side don't collide. port comes back in host byte order, and
// the caller owns the returned socket.
int listen_loopback(std::uint16_t& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0)
        throw std::runtime_error("proxy bind");
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return fd;
}

// Gives -1 when nothing listens on the port, which is how a stopped server shows itself here.
// Otherwise the caller must close the socket.
int connect_loopback(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// send may take just a part of the data, so the rest is sent in further rounds. MSG_NOSIGNAL makes
// a closed peer an error return; without it SIGPIPE would end the test process. After an error the
// remainder is dropped.
void send_all(int fd, std::string_view s) {
    while (!s.empty()) {
        ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        s.remove_prefix(static_cast<std::size_t>(n));
    }
}

// One request per connection: each answer carries "Connection: close".
class Proxy {
public:
    // The script gets the request's number, counted from 0 over the proxy's whole life and not per
    // upload. It runs on the proxy's thread, so what it captures by reference has to outlive the
    // proxy and be fit for use from there.
    Proxy(std::uint16_t upstream, std::function<Act(std::size_t)> script)
        : upstream_(upstream), script_(std::move(script)) {
        // Listening begins before the thread starts, so url() holds the real port as soon as the
        // constructor returns, and an early connection waits in the backlog until loop accepts it.
        fd_ = listen_loopback(port_);
        thread_ = std::thread([this] { loop(); });
    }
    ~Proxy() {
        // stop_ is set first, so that loop returns whichever way its accept comes back once the
        // socket is shut down. The join waits for a request still in serve, which uses the members
        // destroyed after this.
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    std::string url() const { return fmt::format("http://127.0.0.1:{}", port_); }
    // Where requests go from now on (a restarted server listens on a new port).
    void set_upstream(std::uint16_t port) { upstream_ = port; }
    // Run once the server has answered a request scripted LoseAnswer, before the client's
    // connection closes.
    void on_answer_lost(std::function<void()> hook) { on_lost_ = std::move(hook); }
    // Returns a copy taken under the lock, as the proxy's thread may append meanwhile. An offset
    // is logged before the script is asked, so chunks that were cut or answered by the proxy are
    // listed too.
    std::vector<std::uint64_t> offsets() {
        std::lock_guard lock(mu_);
        return offsets_;
    }
    // Each chunk request's offset, body length and done flag.
    struct Chunk {
        std::uint64_t offset;
        // The length the request declared, not what arrived: a chunk that is cut halfway still
        // shows its full length.
        std::size_t length;
        // Taken from done=1 in the request line.
        bool done;
        bool operator==(const Chunk&) const = default;
    };
    std::vector<Chunk> chunks() {
        std::lock_guard lock(mu_);
        return chunks_;
    }

private:
    void loop() {
        // n goes up by one per accepted connection, and connections are served one after another,
        // so a script that picks a number picks one known request.
        for (std::size_t n = 0;; ++n) {
            int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0 || stop_) {
                if (c >= 0) ::close(c);
                return;
            }
            serve(c, n);
            ::close(c);
        }
    }
    // Reads the header, logs a chunk, asks the script, then cuts, answers or forwards. A return at
    // any point leaves loop to close the client's connection, which the client sees as a
    // connection lost without an answer.
    void serve(int c, std::size_t n) {
        std::string in;
        char buf[65536];
        std::size_t head_end;
        // The header may come in several pieces, and the last piece may already hold the start of
        // the body. Those bytes stay in `in`, which is why the loops below compare against the
        // size of header and body together.
        while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
            ssize_t k = ::recv(c, buf, sizeof buf, 0);
            if (k <= 0) return;
            in.append(buf, static_cast<std::size_t>(k));
        }
        // The 4 takes in the blank line, so head.size() + length is the size of the whole request.
        std::string head = in.substr(0, head_end + 4);
        std::size_t length = 0;
        // The two spellings a client may send are tried in turn. Without either the length stays 0
        // and no body is waited for.
        for (std::string_view key : {"Content-Length: ", "content-length: "})
            if (auto p = head.find(key); p != std::string::npos) length = std::stoull(head.substr(p + key.size()));
        // Requests without an offset, such as a sync push, are served but not logged. stoull stops
        // at the first character that is no digit, so further parameters after the number do no
        // harm.
        if (auto p = head.find("offset="); p != std::string::npos) {
            std::lock_guard lock(mu_);
            offsets_.push_back(std::stoull(head.substr(p + 7)));
            // done=1 is looked for in the request line alone, so that no header's text can pass
            // for the flag.
            const auto line_end = head.find("\r\n");
            chunks_.push_back({offsets_.back(), length, head.substr(0, line_end).find("done=1") != std::string::npos});
        }
        // Asked once the header is in, before the rest of the body is read and before the server
        // is contacted. A script that stops the server therefore does so ahead of this request's
        // own forwarding.
        const Act act = script_(n);
        // Nothing of a cut chunk is forwarded. For a chunk of 1,048,576 bytes the proxy reads
        // until 524,288 of the body have arrived, then drops the connection, so the server's count
        // stays where the chunk before left it.
        if (act == Act::Cut) {
            // Half of the body has arrived: the connection goes.
            while (in.size() < head.size() + length / 2) {
                ssize_t k = ::recv(c, buf, sizeof buf, 0);
                if (k <= 0) return;
                in.append(buf, static_cast<std::size_t>(k));
            }
            return;
        }
        // The body is read to its end even when the proxy answers itself: closing a socket with
        // unread data can reset the connection, and the client might then lose the status it was
        // meant to see.
        while (in.size() < head.size() + length) {
            ssize_t k = ::recv(c, buf, sizeof buf, 0);
            if (k <= 0) return;
            in.append(buf, static_cast<std::size_t>(k));
        }
        // The doubled braces are fmt's escape for a literal {}, the two bytes that Content-Length
        // announces.
        if (const char* status = own_answer(act)) {
            send_all(c, fmt::format("HTTP/1.1 {}\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{{}}", status));
            return;
        }
        // Forward with "Connection: close" so that the answer ends with the connection.
        in.insert(head_end + 2, "Connection: close\r\n");
        int u = connect_loopback(upstream_);
        // No server there: the client gets no status at all, just a closed connection.
        if (u < 0) return;
        send_all(u, in);
        std::string out;
        // Reads until the server closes, which the added header asks for, so the answer's own
        // length need not be parsed.
        for (;;) {
            ssize_t k = ::recv(u, buf, sizeof buf, 0);
            if (k <= 0) break;
            out.append(buf, static_cast<std::size_t>(k));
        }
        ::close(u);
        // The server's answer has been read by now, so its work on the request is done. The hook
        // finishes before the client's connection closes; when the client's call fails, whatever
        // the hook did to the server has already happened.
        if (act == Act::LoseAnswer) {
            if (on_lost_) on_lost_();
            return;
        }
        send_all(c, out);
    }

    // Atomic because the test's thread changes it after a restart while the proxy's thread reads
    // it.
    std::atomic<std::uint16_t> upstream_;
    std::function<Act(std::size_t)> script_;
    std::function<void()> on_lost_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    // Started in the constructor's body and not in the initialiser list, so the mutex and logs
    // declared below it exist before loop first runs.
    std::thread thread_;
    // Guards offsets_ and chunks_, which the proxy's thread fills and the test's thread copies.
    std::mutex mu_;
    std::vector<std::uint64_t> offsets_;
    std::vector<Chunk> chunks_;
};

// Repeatable bytes from a linear congruential generator, whose unsigned overflow is well defined.
// The top byte is taken because the low bits of such a generator repeat after short periods. The
// start value is fixed, so a shorter content is a prefix of a longer one, yet their hashes differ.
std::string content_of(std::size_t n) {
    std::string s(n, '\0');
    std::uint32_t x = 12345;
    for (auto& c : s) {
        x = x * 1664525u + 1013904223u;
        c = static_cast<char>(x >> 24);
    }
    return s;
}

// Through the proxy to the real server's routes: the chunks of 3,000,000 bytes, the last
// alone marked done, and the stored blob under its name.
TEST(UploadFaults, ChunksReachTheRealServerAtTheirOffsets) {
    // Declared before the proxy, so it outlives the proxy and its thread.
    server_test::LiveServer live;
    Proxy proxy(live.port(), [](std::size_t) { return Act::Forward; });
    const auto client = http::bearer_client(proxy.url(), server_test::device_token_for(live, "alice"));
    testing::TempDir dir;
    const std::string bytes = content_of(3'000'000);
    const std::string name = repo::blobs::sha256_hex(bytes);
    std::ofstream(dir / "f", std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    auto r = http::upload_blob(client, dir / "f", "orig", name);
    ASSERT_TRUE(r) << r.error().text;
    // Two full chunks of 1,048,576 bytes leave 3,000,000 - 2,097,152 = 902,848 for the last.
    EXPECT_EQ(proxy.chunks(), (std::vector<Proxy::Chunk>{{0, 1'048'576, false},
                                                         {1'048'576, 1'048'576, false},
                                                         {2'097'152, 902'848, true}}));
    auto found = live.state().blobs->locate(name);
    ASSERT_TRUE(found && *found);
    std::ifstream in((*found)->first, std::ios::binary);
    EXPECT_EQ(repo::blobs::sha256_hex(std::string(std::istreambuf_iterator<char>(in), {})), name);
}

// Both faults hit the third chunk, once by a dropped connection and once by a 503, and both must
// look alike to the caller: a connection error that counts no attempt.
TEST(UploadFaults, AnInterruptedUploadResumesAtTheServersCount) {
    for (Act fault : {Act::Cut, Act::Answer503}) {
        server_test::LiveServer live;
        const std::string token = server_test::device_token_for(live, "alice");
        // Numbers 0 to 2 are the first upload's chunks. The second upload starts at number 3, so
        // the fault doesn't strike again.
        Proxy proxy(live.port(), [fault](std::size_t n) { return n == 2 ? fault : Act::Forward; });
        const auto client = http::bearer_client(proxy.url(), token);
        testing::TempDir dir;
        const std::string bytes = content_of(4 * 1'048'576);
        const std::string name = repo::blobs::sha256_hex(bytes);
        std::ofstream(dir / "f", std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));

        auto first = http::upload_blob(client, dir / "f", "orig", name);
        ASSERT_FALSE(first);
        EXPECT_EQ(first.error().kind, UploadError::Kind::Connection) << first.error().text;
        EXPECT_FALSE(first.error().counts_attempt);

        auto second = http::upload_blob(client, dir / "f", "orig", name);
        ASSERT_TRUE(second) << second.error().text;
        // The second upload sends offset 0 again and goes on from what the server already has, 2 *
        // 1,048,576 = 2,097,152. The chunk at 1,048,576 is not sent twice, and the failed third
        // one is.
        EXPECT_EQ(proxy.offsets(),
                  (std::vector<std::uint64_t>{0, 1'048'576, 2'097'152, 0, 2'097'152, 3'145'728}));
        auto found = live.state().blobs->locate(name);
        ASSERT_TRUE(found && *found);
        std::ifstream in((*found)->first, std::ios::binary);
        EXPECT_EQ(repo::blobs::sha256_hex(std::string(std::istreambuf_iterator<char>(in), {})), name);
    }
}

TEST(UploadFaults, AStoppedServerIsRetriedAfter1_2_4SecondsAndCountsNoAttempt) {
    testing::TempDir dir;
    std::uint16_t port = 0;
    ::close(listen_loopback(port));  // a port that nothing listens on
    // The token's value doesn't matter, as no server is there to check it.
    auto uploader = std::make_shared<http::RemoteBlobUploader>(http::bearer_client(fmt::format("http://127.0.0.1:{}", port), "t"));
    auto r = replica::open_replica(dir / "replica.sqlite");
    ASSERT_TRUE(r);
    std::ofstream(dir / "f") << "x";
    ASSERT_TRUE(enqueue_upload(*r, dir / "f", repo::blobs::sha256_hex(std::string_view("x")), "thumb"));
    std::vector<std::optional<std::chrono::milliseconds>> waits;
    // Stands in for the worker's wait: it notes the delay asked for and returns at once, so the
    // test takes no seven seconds. Timeout lets the worker try again, and Closed on the third wait
    // ends the drain.
    DrainSeams seams{[&](WakeChannel&, std::optional<std::chrono::milliseconds> d) {
                         waits.push_back(d);
                         return waits.size() == 3 ? WaitEnd::Closed : WaitEnd::Timeout;
                     },
                     std::make_shared<common::ManualClock>()};
    WakeChannel ch(4);
    std::atomic<bool> stop{false};
    drain_upload_queue(*r, uploader, [] { return UploadConditions{}; }, UploadPolicy{}, ch, stop,
                       [](std::uint64_t) {}, seams);
    using std::chrono::milliseconds;
    EXPECT_EQ(waits, (std::vector<std::optional<milliseconds>>{milliseconds(1000), milliseconds(2000), milliseconds(4000)}));
    auto next = upload_queue_next(*r, 1);
    ASSERT_TRUE(next && next->size() == 1);
    EXPECT_EQ((*next)[0].attempts, 0);
}

// The real worker and uploader through the proxy: five answers of a failing gateway (502,
// 503, 504) count no attempt, each followed by a longer wait; a 500 counts one. Once the
// proxy forwards again the blob is stored under its name.
TEST(UploadFaults, GatewayAnswersCountNoAttemptAndA500CountsOne) {
    server_test::LiveServer live;
    const std::string token = server_test::device_token_for(live, "alice");
    // One entry for each pass of the worker. The blob has two chunks, but a pass ends at its first
    // failed request, so each pass uses up one number.
    const std::vector<Act> script{Act::Answer502, Act::Answer503, Act::Answer504, Act::Answer503, Act::Answer502,
                                  Act::Answer500};
    Proxy proxy(live.port(), [&](std::size_t n) { return n < script.size() ? script[n] : Act::Forward; });
    auto uploader = std::make_shared<http::RemoteBlobUploader>(http::bearer_client(proxy.url(), token));
    testing::TempDir dir;
    auto r = replica::open_replica(dir / "replica.sqlite");
    ASSERT_TRUE(r);
    const std::string bytes = content_of(1'500'000);
    const std::string name = repo::blobs::sha256_hex(bytes);
    std::ofstream(dir / "f", std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(enqueue_upload(*r, dir / "f", name, "orig"));
    // Gives -1 when the queue returns no entry, so a missing entry can't be taken for one with 0
    // attempts.
    auto attempts = [&] {
        auto next = upload_queue_next(*r, 1);
        return next && next->size() == 1 ? (*next)[0].attempts : -1;
    };
    std::vector<std::optional<std::chrono::milliseconds>> waits;
    std::vector<std::int64_t> attempts_seen;
    auto clock = std::make_shared<common::ManualClock>();
    DrainSeams seams{[&](WakeChannel&, std::optional<std::chrono::milliseconds> d) {
                         waits.push_back(d);
                         // Read during the wait, after the worker has dealt with the failure, so
                         // each value belongs to the delay noted beside it.
                         attempts_seen.push_back(attempts());
                         // Moves the manual clock by the delay, so that a worker reading the time
                         // finds the wait has passed.
                         if (d) clock->advance(*d);
                         // The sixth wait follows the 500, the script's last entry. Closing there
                         // keeps the worker from reaching the forwarded requests, which the direct
                         // upload below uses.
                         return waits.size() == 6 ? WaitEnd::Closed : WaitEnd::Timeout;
                     },
                     clock};
    WakeChannel ch(4);
    std::atomic<bool> stop{false};
    std::vector<std::uint64_t> reports;
    drain_upload_queue(*r, uploader, [] { return UploadConditions{}; }, UploadPolicy{}, ch, stop,
                       [&](std::uint64_t n) { reports.push_back(n); }, seams);
    using std::chrono::milliseconds;
    // The delay doubles from failure to failure, and the 500 continues the row: 1000 * 2^5 =
    // 32,000 ms after the sixth.
    EXPECT_EQ(waits, (std::vector<std::optional<milliseconds>>{milliseconds(1000), milliseconds(2000),
                                                               milliseconds(4000), milliseconds(8000),
                                                               milliseconds(16000), milliseconds(32000)}));
    EXPECT_EQ(attempts_seen, (std::vector<std::int64_t>{0, 0, 0, 0, 0, 1}));
    EXPECT_TRUE(reports.empty());
    EXPECT_FALSE(live.state().blobs->locate(name).value_or(std::nullopt));

    // Forwarded from now on: the next pass stores it.
    auto up = uploader->upload(dir / "f", "orig", name, std::atomic<bool>{false});
    ASSERT_TRUE(up) << up.error().text;
    auto found = live.state().blobs->locate(name);
    ASSERT_TRUE(found && *found);
}

// The stored file of `name` under the server's data directory has that SHA-256.
void expect_stored_under_its_name(const std::filesystem::path& data_dir, const std::string& name) {
    // Opens a store of its own on the directory, so the check looks at the files and needs no
    // running server.
    repo::FileBlobStore store(data_dir);
    auto found = store.locate(name);
    // A failed ASSERT leaves this helper but not the test that called it; the test is still marked
    // as failed.
    ASSERT_TRUE(found && *found) << name;
    std::ifstream in((*found)->first, std::ios::binary);
    EXPECT_EQ(repo::blobs::sha256_hex(std::string(std::istreambuf_iterator<char>(in), {})), name);
}

TEST(UploadFaults, ASigtermMidUploadAndARestartResumeAtTheStoredCount) {
    testing::TempDir dir;
    testing::ServerProcess server(PIXORASERVER_BIN, dir / "server");
    auto token = http::password_login(server.url(), "admin", server.password(), "test");
    ASSERT_TRUE(token) << token.error().message();
    // The server is stopped by SIGTERM once two of the four chunks are in; the third
    // request then finds nothing listening.
    Proxy proxy(server.port(), [&](std::size_t n) {
        // Runs on the proxy's thread while the test's thread waits inside upload_blob, so the two
        // don't use server at the same time.
        if (n == 2) server.stop();
        return Act::Forward;
    });
    const auto client = http::bearer_client(proxy.url(), *token);
    const std::string bytes = content_of(4 * 1'048'576);
    const std::string name = repo::blobs::sha256_hex(bytes);
    std::ofstream(dir / "f", std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));

    auto first = http::upload_blob(client, dir / "f", "orig", name);
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().kind, UploadError::Kind::Connection) << first.error().text;
    EXPECT_FALSE(first.error().counts_attempt);

    server.start();
    proxy.set_upstream(server.port());
    auto second = http::upload_blob(client, dir / "f", "orig", name);
    ASSERT_TRUE(second) << second.error().text;
    // Going on at 2,097,152 shows that the partial upload outlived the server process: a count
    // kept in memory would have sent the second chunk again.
    EXPECT_EQ(proxy.offsets(), (std::vector<std::uint64_t>{0, 1'048'576, 2'097'152, 0, 2'097'152, 3'145'728}));
    expect_stored_under_its_name(server.data_dir(), name);
}

TEST(UploadFaults, AnOfflinePassLeavesTheOutboxAndTheRestartPushesTheEditOnce) {
    testing::TempDir dir;
    testing::ServerProcess server(PIXORASERVER_BIN, dir / "server");
    auto token = http::password_login(server.url(), "admin", server.password(), "test");
    ASSERT_TRUE(token) << token.error().message();
    Proxy proxy(server.port(), [](std::size_t) { return Act::Forward; });
    const auto client = http::bearer_client(proxy.url(), *token);
    auto r = replica::open_replica(dir / "replica.sqlite");
    ASSERT_TRUE(r);
    pixoraserver_types::ItemRow item;
    item.id = "00000000-0000-4000-8000-000000000001";
    item.owner = "admin";
    item.scope = "user/admin";
    item.kind = pixoraserver_types::ItemKind::Photo;
    // No blob of this name is ever uploaded; the push has to succeed without one.
    item.orig_hash = std::string(64, 'a');
    item.placehash = "AAAA";
    ASSERT_TRUE(replica::outbox_enqueue(*r, "user/admin", pixoraserver_types::Row(item)));
    auto before = replica::outbox_batch(*r, "user/admin", 100);
    ASSERT_TRUE(before && before->size() == 1u);
    const std::vector<std::string> scopes = {"user/admin"};

    // The proxy stays up, so the client does connect and then loses the connection without an
    // answer. That too must count as being offline.
    server.stop();
    auto offline = replica::sync_once(*r, client, scopes, [](replica::SyncStatus) {});
    ASSERT_FALSE(offline);
    EXPECT_EQ(offline.error().kind(), SyncError::Kind::Offline) << offline.error().message();
    auto after = replica::outbox_batch(*r, "user/admin", 100);
    ASSERT_TRUE(after);
    EXPECT_EQ(*after, *before);  // the same entry, its attempts untouched

    server.start();
    proxy.set_upstream(server.port());
    auto pass = replica::sync_once(*r, client, scopes, [](replica::SyncStatus) {});
    ASSERT_TRUE(pass) << pass.error().message();
    EXPECT_EQ(pass->pushed, 1u);
    // A further pass finds the outbox empty, so the edit isn't pushed a second time.
    auto again = replica::sync_once(*r, client, scopes, [](replica::SyncStatus) {});
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(again->pushed, 0u);
    EXPECT_EQ(replica::outbox_len(*r).value(), 0);
    // One push request reached the server for the edit.
    auto db = repo::db::open(server.data_dir() / "pixora.sqlite");
    ASSERT_TRUE(db);
    EXPECT_EQ(server_test::query_int(*db, "SELECT COUNT(*) FROM items WHERE id = ?", item.id), 1);
    EXPECT_EQ(server_test::query_int(*db, "SELECT rev FROM items WHERE id = ?", item.id), 1);
}

pixoraserver_types::ItemRow admin_item(std::string id, std::string orig_hash) {
    pixoraserver_types::ItemRow item;
    item.id = std::move(id);
    item.owner = "admin";
    item.scope = "user/admin";
    item.kind = pixoraserver_types::ItemKind::Photo;
    item.orig_hash = std::move(orig_hash);
    item.placehash = "AAAA";
    return item;
}

// The server is killed with SIGKILL right after it has handled a request, so the client never
// sees the answer: a push, the last chunk of an upload, and (the state a kill leaves between a
// blob taking its name and its holder being recorded) a stored blob nobody holds. After each
// restart on the same data directory the client's retry lands once: one row per item, every
// blob an item names stored with exactly its bytes and readable by another device, which pulls
// the rows at the server's revisions.
TEST(UploadFaults, ASigkillAfterTheServerHandledARequestLosesNothingAndTheRetriesLandOnce) {
    testing::TempDir dir;
    testing::ServerProcess server(PIXORASERVER_BIN, dir / "server");
    auto token = http::password_login(server.url(), "admin", server.password(), "A");
    ASSERT_TRUE(token) << token.error().message();
    std::atomic<bool> lose_next{false};
    // exchange reads and clears the flag in one step, so setting it loses one answer: that of the
    // next request, whatever it is. It must be set directly before the call it is meant for.
    Proxy proxy(server.port(), [&](std::size_t) { return lose_next.exchange(false) ? Act::LoseAnswer : Act::Forward; });
    // By the time a call through the proxy fails, the server is already dead, so restart can
    // follow at once.
    proxy.on_answer_lost([&] { server.kill(); });
    const auto client = http::bearer_client(proxy.url(), *token);
    auto restart = [&] {
        server.start();
        proxy.set_upstream(server.port());
    };
    auto r = replica::open_replica(dir / "replica.sqlite");
    ASSERT_TRUE(r);
    const std::vector<std::string> scopes = {"user/admin"};
    auto pass = [&](replica::Replica& replica) {
        return replica::sync_once(replica, client, scopes, [](replica::SyncStatus) {});
    };

    std::vector<std::string> contents, names;
    // One blob fits in a single chunk; the other needs three, of 1,048,576, 1,048,576 and 402,848
    // bytes.
    for (std::size_t n : {300'000u, 2'500'000u}) {
        contents.push_back(content_of(n));
        names.push_back(repo::blobs::sha256_hex(contents.back()));
        std::ofstream(dir / names.back(), std::ios::binary)
            .write(contents.back().data(), static_cast<std::streamsize>(contents.back().size()));
    }
    const std::vector<std::string> ids = {"00000000-0000-4000-8000-000000000001",
                                          "00000000-0000-4000-8000-000000000002"};
    for (std::size_t i = 0; i < ids.size(); ++i)
        ASSERT_TRUE(replica::outbox_enqueue(*r, "user/admin", pixoraserver_types::Row(admin_item(ids[i], names[i]))));

    // The push: applied, its answer lost with the server.
    lose_next = true;
    auto lost = pass(*r);
    ASSERT_FALSE(lost);
    EXPECT_EQ(lost.error().kind(), SyncError::Kind::Offline) << lost.error().message();
    // Without an answer the client can't know that its push was applied, so both entries must stay
    // queued.
    EXPECT_EQ(replica::outbox_len(*r).value(), 2);
    restart();
    auto retried = pass(*r);
    ASSERT_TRUE(retried) << retried.error().message();
    // Both rows are sent again although the server has them already; the counts read from its
    // database further down show that they were not doubled.
    EXPECT_EQ(retried->pushed, 2u);
    EXPECT_EQ(replica::outbox_len(*r).value(), 0);

    // The first blob's only chunk, marked done: stored and recorded, its answer lost. The
    // retry is answered done at once.
    lose_next = true;
    auto cut = http::upload_blob(client, dir / names[0], "orig", names[0]);
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().kind, UploadError::Kind::Connection) << cut.error().text;
    restart();
    // The proxy's log runs on over the whole test, so the retry's requests are told apart by the
    // count before them.
    const std::size_t before = proxy.chunks().size();
    auto again = http::upload_blob(client, dir / names[0], "orig", names[0]);
    ASSERT_TRUE(again) << again.error().text;
    const auto chunks = proxy.chunks();
    ASSERT_EQ(chunks.size(), before + 1);
    EXPECT_EQ(chunks.back(), (Proxy::Chunk{0, contents[0].size(), true}));

    // The second blob stored under its name with no holder recorded, as a kill between the two
    // leaves it: the retry uploads it again and ends with the user holding it.
    ASSERT_TRUE(http::upload_blob(client, dir / names[1], "orig", names[1]));
    server.kill();
    {
        // Edited while the server is down. The inner scope closes this connection before the
        // restart opens the same file.
        auto db = repo::db::open(server.data_dir() / "pixora.sqlite");
        ASSERT_TRUE(db);
        ASSERT_TRUE(repo::db::write(*db, [&](sqlite_migrate::Connection& c) -> sqlite_migrate::SqlResult<void> {
            auto st = c.prepare("DELETE FROM blob_uploads WHERE hash = ?");
            if (!st) return std::unexpected(st.error());
            if (auto b = st->bind(1, names[1]); !b) return b;
            return st->run();
        }));
    }
    restart();
    auto held = http::upload_blob(client, dir / names[1], "orig", names[1]);
    ASSERT_TRUE(held) << held.error().text;

    server.stop();
    {
        auto db = repo::db::open(server.data_dir() / "pixora.sqlite");
        ASSERT_TRUE(db);
        EXPECT_EQ(server_test::query_int(*db, "SELECT COUNT(*) FROM items"), 2);
        // Two different revisions for two items: neither shares the other's.
        EXPECT_EQ(server_test::query_int(*db, "SELECT COUNT(DISTINCT rev) FROM items"), 2);
        for (const auto& name : names) {
            // One holder row for each blob, even though both were uploaded more than once.
            EXPECT_EQ(server_test::query_int(*db, "SELECT COUNT(*) FROM blob_uploads WHERE hash = ?", name), 1) << name;
            expect_stored_under_its_name(server.data_dir(), name);
        }
    }
    restart();
    auto b_token = http::password_login(server.url(), "admin", server.password(), "B");
    ASSERT_TRUE(b_token) << b_token.error().message();
    // Built after the restart, from the port the server has now, and without the proxy.
    const auto b_client = http::bearer_client(server.url(), *b_token);
    for (std::size_t i = 0; i < names.size(); ++i) {
        auto got = blobcache::download_blob(b_client, names[i], 0);
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(std::string(got->begin(), got->end()), contents[i]);
    }
    // An empty replica for the second device, so the rows found in it below can only have come
    // from the server.
    auto b = replica::open_replica(dir / "replica-b.sqlite");
    ASSERT_TRUE(b);
    auto b_pass = replica::sync_once(*b, b_client, scopes, [](replica::SyncStatus) {});
    ASSERT_TRUE(b_pass) << b_pass.error().message();
    auto db = repo::db::open(server.data_dir() / "pixora.sqlite");
    ASSERT_TRUE(db);
    for (const auto& id : ids) {
        auto item = replica::get_item(*b, id);
        ASSERT_TRUE(item && *item) << id;
        EXPECT_EQ((*item)->rev, server_test::query_int(*db, "SELECT rev FROM items WHERE id = ?", id)) << id;
    }
}

}  // namespace
}  // namespace pixorafe::sync::upload
