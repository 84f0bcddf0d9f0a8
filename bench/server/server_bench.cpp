// Helper of bench/server/run.sh:
//   bench_server setup DIR             library with users bench00..bench15 (password
//                                      "bench-password-NN"), 600 items of bench00, and two
//                                      blobs of bench00 (100 MiB and 16 KiB); prints device
//                                      tokens of bench00..bench04, then the two blob hashes
//   bench_server push DIR TOKEN THREADS SECONDS
//                                      the work of one push of one new item (token lookup and
//                                      the store's push) in a loop on THREADS threads
//   bench_server changes DIR TOKEN THREADS SECONDS
//                                      the work of one 500-row changes page (token lookup and
//                                      the store's pull) in a loop
//   bench_server wake PORT ROUNDS TOKEN0 TOKEN1 TOKEN2 TOKEN3
//                                      100 notify polls wait (25 per user), one push per user
//                                      wakes them; prints the p50 and p99 wake latency in ms
//   bench_server tokens DIR COUNT      makes COUNT more device tokens of bench00 live (their
//                                      hashes are revoke_hash(0) .. revoke_hash(COUNT - 1)):
//                                      created the first time, revoked ones made live again after;
//                                      prints how many were made live again
//   bench_server bearer DIR TOKEN THREADS SECONDS [COUNT]
//                                      the work of one bearer request (token lookup and the
//                                      revoke) in a loop on THREADS threads: with COUNT, each
//                                      revokes the next of the live tokens made by "tokens"
//                                      (the threads share one counter); without, an unknown hash
//   bench_server argon2 THREADS SECONDS
//                                      argon2_verify of a stored password hash on THREADS threads;
//                                      prints a third figure, the CPU ms per verification
// Each run prints "<operations per second> <peak RSS in KiB>", except:
//   bench_server slow PORT TOKEN HASH SECONDS
//                                      GET /api/blobs/HASH on fresh connections, 20 a second for
//                                      SECONDS, first alone, then while 200 uploads send one body
//                                      byte every 5 s (180 with a garbage token, reconnecting when
//                                      refused; 20 with TOKEN) and 32 with TOKEN pace 1.5 KB/s into
//                                      a declared 16 MiB body; prints "<answered> <sent> <p99 ms>"
//                                      alone, then the same under that load

#include <argon2.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include "bench/timing.hpp"
#include <pixoraserver_server/accounts.hpp>
#include <pixoraserver_server/state.hpp>
#include <json/writer.hpp>
#include <pixoraserver_repo/sync.hpp>
#include <pixoraserver_repo/util.hpp>
#include <pixoraserver_server/tokens.hpp>
#include <pixoraserver_types/messages.hpp>

namespace {

using Clock = std::chrono::steady_clock;
namespace auth = pixoraserver::server::auth;
namespace accounts = pixoraserver::server::handlers::auth;

long peak_rss_kib() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return 0;
}

// Runs `op` on `threads` threads for `seconds`; operations per second.
template <class Op>
double run_loop(int threads, double seconds, Op op) {
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> total{0};
    std::atomic<bool> failed{false};
    std::vector<std::thread> pool;
    const auto t0 = Clock::now();
    for (int i = 0; i < threads; ++i) {
        pool.emplace_back([&, i] {
            std::uint64_t n = 0;
            while (!stop.load(std::memory_order_relaxed)) {
                if (!op(i)) failed = true;
                ++n;
            }
            total += n;
        });
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (auto& t : pool) t.join();
    const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
    if (failed) std::fputs("warning: some operations failed\n", stderr);
    return static_cast<double>(total) / elapsed;
}

namespace types = pixoraserver_types;

types::ItemRow bench_item(std::string id, const std::string& owner, std::string hash) {
    types::ItemRow r;
    r.id = std::move(id);
    r.owner = owner;
    r.scope = "user/" + owner;
    r.kind = types::ItemKind::Photo;
    r.taken_at = 1'700'000'000;
    r.orig_hash = std::move(hash);
    r.placehash = "abcd";
    return r;
}

types::PushRequest push_of(const std::string& owner, std::vector<types::ItemRow> items) {
    types::PushRequest p;
    p.schema = types::kSyncSchemaVersion;
    p.scope = "user/" + owner;
    for (auto& it : items) {
        std::string key = "k-" + it.id;
        p.changes.push_back(types::Change{std::move(key), std::move(it), {}});
    }
    return p;
}

int setup(const char* dir) {
    auto state = pixoraserver::server::ServerState::open_dir(dir);
    if (!state) {
        fmt::print(stderr, "error: {}\n", state.error().message());
        return 1;
    }
    const auto& db = (*state)->db;
    for (int i = 0; i < 16; ++i) {
        if (auto r = accounts::create_user_record(db, fmt::format("bench{:02}", i),
                                                  fmt::format("bench-password-{:02}", i));
            !r) {
            fmt::print(stderr, "error: {}\n", r.error().message());
            return 1;
        }
    }
    std::string out;
    for (int i = 0; i < 5; ++i) {
        auto token = auth::issue_device_token(db, fmt::format("bench{:02}", i), "device", "bench");
        if (!token) {
            fmt::print(stderr, "error: {}\n", token.error().message());
            return 1;
        }
        out += *token + " ";
    }
    // Blobs of bench00, stored as an upload would leave them and named by its items.
    std::vector<std::string> hashes;
    for (std::size_t size : {std::size_t(100) << 20, std::size_t(16) << 10}) {
        std::string bytes(size, '\0');
        std::uint32_t x = static_cast<std::uint32_t>(size);
        for (auto& c : bytes) {
            x = x * 1664525u + 1013904223u;
            c = static_cast<char>(x >> 24);
        }
        const std::string hash = pixoraserver::repo::blobs::sha256_hex(bytes);
        if (auto r = (*state)->blobs->put(pixoraserver::repo::BlobClass::Orig, hash, bytes); !r) {
            fmt::print(stderr, "error: {}\n", r.error().message());
            return 1;
        }
        hashes.push_back(hash);
    }
    // 600 items, so that a 500-row changes page is full.
    for (int batch = 0; batch < 6; ++batch) {
        std::vector<types::ItemRow> items;
        for (int i = 0; i < 100; ++i)
            items.push_back(bench_item(fmt::format("s{}-{}", batch, i), "bench00", hashes[(batch + i) % 2]));
        auto r = pixoraserver::repo::sync::apply_push(db, "bench00", push_of("bench00", std::move(items)));
        if (!r || !r->rejected.empty()) {
            fmt::print(stderr, "error: set-up push failed\n");
            return 1;
        }
    }
    fmt::print("{}{} {}\n", out, hashes[0], hashes[1]);
    return 0;
}

int push(const char* dir, std::string token, int threads, double seconds) {
    const pixoraserver::repo::Db db(std::filesystem::path(dir) / "pixora.sqlite");
    const std::string hash(64, '1');
    std::vector<std::uint64_t> counters(static_cast<std::size_t>(threads));
    const auto prefix = std::chrono::steady_clock::now().time_since_epoch().count();
    const double rate = run_loop(threads, seconds, [&](int t) {
        auto p = auth::authenticate_token(db, token);
        if (!p || !*p) return false;
        auto id = fmt::format("r{}-{}-{}", prefix, t, counters[static_cast<std::size_t>(t)]++);
        // As the push route calls it: blob claims checked, the token's account checked in the write.
        auto r = pixoraserver::repo::sync::apply_push(db, (*p)->username,
                                                      push_of((*p)->username, {bench_item(id, (*p)->username, hash)}),
                                                      pixoraserver::repo::sync::BlobClaims::Checked, (*p)->account_id);
        return r && r->accepted.size() == 1;
    });
    fmt::print("{:.1f} {}\n", rate, peak_rss_kib());
    return 0;
}

int changes(const char* dir, std::string token, int threads, double seconds) {
    const pixoraserver::repo::Db db(std::filesystem::path(dir) / "pixora.sqlite");
    const double rate = run_loop(threads, seconds, [&](int) {
        auto p = auth::authenticate_token(db, token);
        if (!p || !*p) return false;
        types::ChangesRequest req;
        req.schema = types::kSyncSchemaVersion;
        req.scope = "user/" + (*p)->username;
        req.table = types::SyncTable::Items;
        req.since_rev = 0;
        req.limit = 500;
        auto r = pixoraserver::repo::sync::pull_changes(db, (*p)->username, req, (*p)->account_id);
        // Written out as the server would answer it.
        if (!r || r->rows.size() != 500) return false;
        std::string body;
        json::Writer w(body, json::Style::Compact);
        w.value(r->to_value());
        return !body.empty();
    });
    fmt::print("{:.1f} {}\n", rate, peak_rss_kib());
    return 0;
}

// ---- wake latency

int connect_to(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// One request with "Connection: close"; the whole answer.
std::string round_trip(int fd, const std::string& request) {
    std::size_t off = 0;
    while (off < request.size()) {
        ssize_t n = ::send(fd, request.data() + off, request.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return {};
        off += static_cast<std::size_t>(n);
    }
    std::string out;
    char buf[4096];
    for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

std::string request_of(const std::string& method, const std::string& target, const std::string& token,
                       const std::string& body) {
    return fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nAuthorization: Bearer {}\r\n"
                       "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
                       method, target, token, body.size(), body);
}

// The scope's number as the server reports it to a poll with cursor -1.
long long current_rev(std::uint16_t port, const std::string& token, const std::string& scope) {
    int fd = connect_to(port);
    auto answer = round_trip(fd, request_of("GET", "/api/sync/notify?scopes=" + scope + "&cursors=-1", token, ""));
    ::close(fd);
    auto at = answer.find("\"high_rev\":");
    return at == std::string::npos ? -1 : std::atoll(answer.c_str() + at + 11);
}

int wake(std::uint16_t port, int rounds, const std::vector<std::string>& tokens) {
    constexpr int kPerUser = 25;
    std::vector<double> latencies;
    int failed = 0;
    for (int round = 0; round < rounds; ++round) {
        const int users = static_cast<int>(tokens.size());
        std::vector<long long> revs;
        for (int u = 0; u < users; ++u) revs.push_back(current_rev(port, tokens[u], fmt::format("user/bench{:02}", u)));
        std::vector<Clock::time_point> pushed(static_cast<std::size_t>(users));
        std::vector<std::thread> polls;
        std::mutex mu;
        std::atomic<int> sent{0};
        for (int u = 0; u < users; ++u) {
            for (int i = 0; i < kPerUser; ++i) {
                polls.emplace_back([&, u] {
                    int fd = connect_to(port);
                    const auto req = request_of(
                        "GET", fmt::format("/api/sync/notify?scopes=user/bench{:02}&cursors={}", u, revs[u]), tokens[u], "");
                    sent.fetch_add(1);
                    auto answer = round_trip(fd, req);
                    const auto done = Clock::now();
                    ::close(fd);
                    std::lock_guard lock(mu);
                    if (answer.find("\"updated\":[{") == std::string::npos) {
                        if (failed++ == 0) fmt::print(stderr, "first poll without news: {}\n", answer);
                        return;
                    }
                    latencies.push_back(std::chrono::duration<double, std::milli>(done - pushed[u]).count());
                });
            }
        }
        while (sent.load() < users * kPerUser) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // all of them waiting
        // One push per user, one after another (concurrent pushes would measure the wait for
        // the database's write lock); each user's polls are timed from that user's push.
        for (int u = 0; u < users; ++u) {
            const std::string owner = fmt::format("bench{:02}", u);
            auto req = push_of(owner, {bench_item(fmt::format("wake-{}-{}-{}", round, u,
                                                              Clock::now().time_since_epoch().count()),
                                                  owner, std::string(64, '1'))});
            std::string body;
            json::Writer w(body, json::Style::Compact);
            w.value(req.to_value());
            int fd = connect_to(port);
            {
                std::lock_guard lock(mu);
                pushed[static_cast<std::size_t>(u)] = Clock::now();
            }
            round_trip(fd, request_of("POST", "/api/sync/push", tokens[u], body));
            ::close(fd);
        }
        for (auto& t : polls) t.join();
    }
    if (failed) fmt::print(stderr, "warning: {} polls got no news\n", failed);
    if (latencies.empty()) return 1;
    std::sort(latencies.begin(), latencies.end());
    auto at = [&](double q) { return latencies[std::min(latencies.size() - 1, static_cast<std::size_t>(q * latencies.size()))]; };
    fmt::print("{:.2f} {:.2f}\n", at(0.5), at(0.99));
    return 0;
}

// The hash of the n-th token that "tokens" makes (run.sh's wrk script writes the same).
std::string revoke_hash(std::uint64_t n) { return fmt::format("{:064x}", n); }

constexpr const char* kRevokeDevice = "revoke-bench";

int tokens(const char* dir, std::uint64_t count) {
    auto conn = sqlite_migrate::Connection::open_configured((std::filesystem::path(dir) / "pixora.sqlite").native());
    if (!conn || !conn->exec("BEGIN IMMEDIATE")) return 1;
    std::uint64_t made_live = 0;
    const bool done = [&] {
        auto have = conn->prepare("SELECT count(*) AS n FROM device_tokens WHERE device_name = ?");
        if (!have || !have->bind_all(kRevokeDevice) || !have->step()) return false;
        const auto existing = static_cast<std::uint64_t>(have->get_int("n"));
        auto live = conn->prepare(
            "UPDATE device_tokens SET revoked_at = NULL WHERE device_name = ? AND revoked_at IS NOT NULL");
        if (!live || !live->bind_all(kRevokeDevice) || !live->run()) return false;
        made_live = static_cast<std::uint64_t>(conn->changes());
        auto add = conn->prepare(
            "INSERT INTO device_tokens (token_hash, username, kind, device_name, created_at) "
            "VALUES (?, 'bench00', 'device', ?, ?)");
        if (!add) return false;
        for (std::uint64_t n = existing; n < count; ++n)
            if (!add->bind_all(revoke_hash(n), kRevokeDevice, pixoraserver::repo::now_unix()) || !add->run() ||
                !add->reset())
                return false;
        return true;
    }();
    if (!done || !conn->exec("COMMIT")) {
        std::fputs("error: could not make the tokens\n", stderr);
        return 1;
    }
    fmt::print("{}\n", made_live);
    return 0;
}

int bearer(const char* dir, std::string token, int threads, double seconds, std::uint64_t count) {
    const pixoraserver::repo::Db db(std::filesystem::path(dir) / "pixora.sqlite");
    const std::string unknown(64, '0');
    std::atomic<std::uint64_t> next{0};
    std::atomic<bool> ran_out{false};
    const double rate = run_loop(threads, seconds, [&](int) {
        auto p = auth::authenticate_token(db, token);
        if (!p || !*p) return false;
        if (count == 0) return auth::revoke_token_hash(db, (*p)->username, unknown).has_value();
        const std::uint64_t n = next.fetch_add(1, std::memory_order_relaxed);
        if (n >= count) ran_out = true;
        return auth::revoke_token_hash(db, (*p)->username, n < count ? revoke_hash(n) : unknown).has_value();
    });
    if (ran_out) std::fputs("warning: the reference revoked every live token: make more\n", stderr);
    fmt::print("{:.1f} {}\n", rate, peak_rss_kib());
    return 0;
}

// Also prints the CPU time per verification in ms.
int argon2(int threads, double seconds) {
    auto hash = accounts::hash_password("bench-password-00");
    if (!hash) return 1;
    const double cpu0 = bench::cpu_seconds();
    const double rate = run_loop(threads, seconds, [&](int) {
        return argon2_verify(hash->c_str(), "bench-password-00", 17, Argon2_id) == ARGON2_OK;
    });
    const double ops = rate * seconds;
    fmt::print("{:.1f} {} {:.1f}\n", rate, peak_rss_kib(), ops > 0 ? (bench::cpu_seconds() - cpu0) * 1000 / ops : 0.0);
    return 0;
}

// ---- slow request bodies

struct Latencies {
    int answered = 0, sent = 0;
    double p99 = 0;
};

// GETs on fresh connections, 20 a second for `seconds`; each waits at most 10 s.
Latencies gets(std::uint16_t port, const std::string& token, const std::string& hash, double seconds) {
    const std::string request = request_of("GET", "/api/blobs/" + hash, token, "");
    std::vector<double> ms;
    Latencies out;
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        const auto start = std::chrono::steady_clock::now();
        ++out.sent;
        int fd = connect_to(port);
        if (fd >= 0) {
            timeval tv{10, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            auto answer = round_trip(fd, request);
            ::close(fd);
            if (answer.starts_with("HTTP/1.1 200 ")) {
                ++out.answered;
                ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
            }
        }
        std::this_thread::sleep_until(start + std::chrono::milliseconds(50));
    }
    std::sort(ms.begin(), ms.end());
    if (!ms.empty()) out.p99 = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
    return out;
}

int slow(std::uint16_t port, const std::string& token, const std::string& hash, double seconds) {
    const Latencies alone = gets(port, token, hash, seconds);

    const std::string target = "/api/blobs/" + std::string(64, 'a') + "?class=orig&offset=0";
    auto start_upload = [&](const std::string& tok, std::size_t first) {
        int fd = connect_to(port);
        if (fd < 0) return -1;
        std::string head = fmt::format("PUT {} HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {}\r\n"
                                       "Content-Length: {}\r\n\r\n{}",
                                       target, tok, 16 << 20, std::string(first, 'b'));
        (void)::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
        return fd;
    };
    struct Slow {
        int fd;
        std::string token;
    };
    std::vector<Slow> trickling;
    std::vector<int> paced;
    for (int i = 0; i < 200; ++i) {
        std::string tok = i % 10 == 0 ? token : fmt::format("garbage-{:058}", i);
        trickling.push_back({start_upload(tok, 1), tok});
    }
    for (int i = 0; i < 32; ++i) paced.push_back(start_upload(token, 1500));

    std::atomic<bool> stop{false};
    std::thread attacker([&] {
        const std::string piece(150, 'p');
        for (int tick = 1; !stop.load(); ++tick) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            for (int fd : paced) (void)::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL);
            for (auto& t : trickling) {
                // Refused or closed: connect again, as an attacker would.
                pollfd p{t.fd, POLLIN, 0};
                bool gone = t.fd < 0 || ::poll(&p, 1, 0) > 0;
                if (gone) {
                    if (t.fd >= 0) ::close(t.fd);
                    t.fd = start_upload(t.token, 1);
                } else if (tick % 50 == 0) {
                    (void)::send(t.fd, "s", 1, MSG_NOSIGNAL);
                }
            }
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const Latencies loaded = gets(port, token, hash, seconds);
    stop = true;
    attacker.join();
    for (auto& t : trickling)
        if (t.fd >= 0) ::close(t.fd);
    for (int fd : paced) ::close(fd);
    fmt::print("{} {} {:.2f} {} {} {:.2f}\n", alone.answered, alone.sent, alone.p99, loaded.answered, loaded.sent,
               loaded.p99);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string cmd = argc > 1 ? argv[1] : "";
    if (cmd == "setup" && argc == 3) return setup(argv[2]);
    if (cmd == "tokens" && argc == 4) return tokens(argv[2], std::strtoull(argv[3], nullptr, 10));
    if (cmd == "bearer" && (argc == 6 || argc == 7))
        return bearer(argv[2], argv[3], std::atoi(argv[4]), std::atof(argv[5]),
                      argc == 7 ? std::strtoull(argv[6], nullptr, 10) : 0);
    if (cmd == "argon2" && argc == 4) return argon2(std::atoi(argv[2]), std::atof(argv[3]));
    if (cmd == "push" && argc == 6) return push(argv[2], argv[3], std::atoi(argv[4]), std::atof(argv[5]));
    if (cmd == "changes" && argc == 6) return changes(argv[2], argv[3], std::atoi(argv[4]), std::atof(argv[5]));
    if (cmd == "wake" && argc >= 5)
        return wake(static_cast<std::uint16_t>(std::atoi(argv[2])), std::atoi(argv[3]),
                    std::vector<std::string>(argv + 4, argv + argc));
    if (cmd == "slow" && argc == 6)
        return slow(static_cast<std::uint16_t>(std::atoi(argv[2])), argv[3], argv[4], std::atof(argv[5]));
    std::fputs("usage: bench_server setup DIR | tokens DIR COUNT | bearer DIR TOKEN THREADS SECONDS [COUNT]"
               " | push|changes DIR TOKEN THREADS SECONDS | argon2 THREADS SECONDS"
               " | wake PORT ROUNDS TOKEN... | slow PORT TOKEN HASH SECONDS\n",
               stderr);
    return 2;
}
