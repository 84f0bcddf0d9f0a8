// sync_http: the sync client over loopback HTTP against curl replaying the same requests.
//
//   ours:   client A queues 10,000 item rows and pushes them with one sync pass (batches of
//           100), then a fresh client B pulls everything with one pass (pages of 500), each
//           writing its replica;
//   curl:   the same request bodies, recorded from our run, replayed in order by one
//           `curl -K` on one connection against a fresh server (curl writes no replica).
// Both talk to a fresh `pixoraserver` (the path is the first argument, else the one beside
// the build tree) signed in as its bootstrap account, or with --stand-in to httplib serving
// the sync routes over the store in this process. --rounds N (3) runs both N times, in turns
// and in alternating order, each round on fresh servers. Prints each round's times and ratio,
// the requests and connections of our run, how much of our time was the client's own work
// (the rest is waiting on the server, which curl's figure holds too), the CPU time of each side
// and of its server, and the best of each.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "bench/timing.hpp"
#include "common/private_dir.hpp"
#include "server.hpp"
#include "httplib/router.hpp"
#include "httplib/server_runtime.hpp"
#include "json/record.hpp"
#include "pixoraserver_repo/db.hpp"
#include "pixoraserver_repo/sync.hpp"
#include "pixorafe/sync/http/calls.hpp"
#include "pixorafe/sync/replica/outbox.hpp"
#include "pixorafe/sync/replica/sync_pass.hpp"

namespace fs = std::filesystem;
using namespace pixorafe::sync;
using pixoraserver_types::ItemKind;
using pixoraserver_types::ItemRow;
using pixoraserver_types::Row;

namespace {

constexpr int kRows = 10'000;

[[noreturn]] void die(const std::string& text) {
    std::fprintf(stderr, "sync_http: %s\n", text.c_str());
    stop_servers();
    std::exit(1);
}

// --stand-in: the sync routes served in this process by httplib over the store, the same
// store calls the server makes (for a tree whose server does not serve them yet).
class StandIn {
public:
    explicit StandIn(const fs::path& dir) {
        fs::create_directories(dir);
        auto db = pixoraserver::repo::db::open(dir / "library.sqlite");
        if (!db) die(db.error().message());
        db_ = std::make_shared<pixoraserver::repo::Db>(*db);
        auto d = db_;
        httplib::Router router;
        auto answer = [](auto result) {
            if (!result) return httplib::Response::json_bytes_with_status(httplib::Status{500, "Internal Server Error"},
                                                                        R"({"code":"internal","message":"store"})");
            return httplib::Response::json_bytes(json::to_json(*result));
        };
        (void)router.add_route("POST", "/api/auth/login",
                               httplib::make_handler([](const httplib::Request&, httplib::Connection&,
                                                        const httplib::RouteParams&) {
                                   return httplib::Response::json_bytes(R"({"token":"stand-in-token"})");
                               }));
        (void)router.add_route("POST", "/api/sync/push",
                               httplib::make_handler([d, answer](const httplib::Request& req, httplib::Connection&,
                                                                 const httplib::RouteParams&) {
                                   auto body = json::from_json<PushRequest>(req.body);
                                   if (!body) return httplib::Response::text(httplib::Status{400, "Bad Request"}, "bad body");
                                   return answer(pixoraserver::repo::sync::apply_push(*d, "admin", *body));
                               }));
        (void)router.add_route("POST", "/api/sync/changes",
                               httplib::make_handler([d, answer](const httplib::Request& req, httplib::Connection&,
                                                                 const httplib::RouteParams&) {
                                   auto body = json::from_json<ChangesRequest>(req.body);
                                   if (!body) return httplib::Response::text(httplib::Status{400, "Bad Request"}, "bad body");
                                   return answer(pixoraserver::repo::sync::pull_changes(*d, "admin", *body));
                               }));
        httplib::ServerConfig cfg;
        cfg.bind_address = "127.0.0.1";
        // httplib's keep-alive monitor can miss a request that arrives while its connection
        // is being parked and then sleeps up to this long; keep that out of both figures.
        cfg.monitor_wait = std::chrono::milliseconds(1);
        auto s = httplib::server_runtime::Server::bind(0, std::move(cfg), std::move(router));
        if (!s) die(s.error());
        server_.emplace(std::move(*s));
        thread_ = std::thread([this] { (void)server_->run(); });
    }
    ~StandIn() {
        server_->shutdown();
        thread_.join();
    }
    std::string url() const { return fmt::format("http://127.0.0.1:{}", server_->port()); }
    std::string token() const { return "stand-in-token"; }

private:
    std::shared_ptr<pixoraserver::repo::Db> db_;
    std::optional<httplib::server_runtime::Server> server_;
    std::thread thread_;
};

// Either server, behind one face.
struct AnyServer {
    std::optional<Server> real;
    std::optional<StandIn> stand_in;
    AnyServer(bool use_stand_in, const fs::path& bin, const fs::path& dir) {
        if (use_stand_in) stand_in.emplace(dir);
        else real.emplace(bin, dir);
    }
    std::string url() const { return real ? real->url() : stand_in->url(); }
    std::string token() const { return real ? real->token() : stand_in->token(); }
    // The server's CPU seconds so far; the stand-in's are this process's own.
    std::optional<double> cpu_seconds() const {
        if (real) return real->cpu_seconds();
        return std::nullopt;
    }
};

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The HTTP transport, keeping its requests for the replay and the time spent in its calls
// (what is left of a pass is the client's own work). The bodies are written after the timed
// passes, so that our figure holds each body's JSON once, as curl's holds none.
class Recording final : public SyncTransport {
public:
    explicit Recording(http::RemoteClient c) : c_(std::move(c)) {}
    std::expected<PushResponse, SyncError> push(const PushRequest& r) const override {
        return timed(r, [&] { return c_.push(r); });
    }
    std::expected<ChangesResponse, SyncError> pull(const ChangesRequest& r) const override {
        return timed(r, [&] { return c_.pull(r); });
    }
    std::unique_ptr<PendingPull> start_pull(const ChangesRequest& r) const override {
        return timed(r, [&]() -> std::unique_ptr<PendingPull> {
            return std::make_unique<Timed<PendingPull, ChangesResponse>>(c_.start_pull(r), in_calls);
        });
    }
    std::unique_ptr<PendingPush> start_push(const PushRequest& r) const override {
        return timed(r, [&]() -> std::unique_ptr<PendingPush> {
            return std::make_unique<Timed<PendingPush, PushResponse>>(c_.start_push(r), in_calls);
        });
    }
    // (path, body) of each request, in the order sent.
    std::vector<std::pair<std::string, std::string>> bodies() const {
        std::vector<std::pair<std::string, std::string>> out;
        for (const auto& r : requests) {
            if (const auto* push = std::get_if<PushRequest>(&r)) out.emplace_back("/api/sync/push", http::json_body(*push));
            else out.emplace_back("/api/sync/changes", http::json_body(std::get<ChangesRequest>(r)));
        }
        return out;
    }
    mutable std::vector<std::variant<PushRequest, ChangesRequest>> requests;
    mutable double in_calls = 0;  // seconds

private:
    // Keeps the request and adds the call's time to the time in calls.
    template <class Request, class Call>
    std::invoke_result_t<Call&> timed(const Request& r, Call call) const {
        const auto t0 = std::chrono::steady_clock::now();
        requests.emplace_back(r);
        auto answer = call();
        in_calls += seconds_since(t0);
        return answer;
    }
    template <class Pending, class Answer>
    struct Timed final : Pending {
        Timed(std::unique_ptr<Pending> inner, double& in_calls) : inner(std::move(inner)), in_calls(in_calls) {}
        std::expected<Answer, SyncError> answer() override {
            const auto t0 = std::chrono::steady_clock::now();
            auto a = inner->answer();
            in_calls += seconds_since(t0);
            return a;
        }
        std::unique_ptr<Pending> inner;
        double& in_calls;
    };
    http::RemoteClient c_;
};

ItemRow item(int i) {
    ItemRow x;
    x.id = fmt::format("{:08x}-0000-4000-8000-{:012x}", i, i);
    x.owner = "admin";
    x.scope = "user/admin";
    x.kind = ItemKind::Photo;
    x.taken_at = 1'700'000'000 + i;
    x.filename = fmt::format("IMG_{:05}.jpg", i);
    x.orig_hash = fmt::format("{:064x}", i + 1);
    x.placehash = "AAAA";
    x.width = 4032;
    x.height = 3024;
    return x;
}

// One timed run of the two passes on a fresh server, with the bodies it sent.
struct OurRun {
    double total = 0, push = 0, own = 0;
    double client_cpu = 0;             // this process's, both passes
    std::optional<double> server_cpu;  // the server's meanwhile
    std::uint64_t connections = 0;
    std::vector<std::pair<std::string, std::string>> bodies;
    std::size_t push_requests = 0, requests = 0;
};

OurRun run_ours(bool stand_in, const fs::path& bin, const fs::path& work) {
    const std::vector<std::string> scopes = {"user/admin"};
    OurRun out;
    AnyServer server(stand_in, bin, work / "server-ours");
    // Counted from before the sign-in, whose connection the passes go on using.
    const std::uint64_t c0 = http::connections_opened();
    const std::string token = server.token();
    auto a = replica::open_replica(work / "a.sqlite");
    auto b = replica::open_replica(work / "b.sqlite");
    if (!a || !b) die("replica");
    for (int i = 0; i < kRows; ++i)
        if (auto e = replica::outbox_enqueue(*a, "user/admin", Row(item(i))); !e) die(e.error().message());
    // What the set-up wrote goes to the database files now, not in the first checkpoint of
    // the timed pass.
    for (auto* r : {&*a, &*b})
        if (auto c = r->conn().exec("PRAGMA wal_checkpoint(TRUNCATE)"); !c) die(c.error().message);
    Recording ta(http::bearer_client(server.url(), token));
    Recording tb(http::bearer_client(server.url(), token));
    const double cpu0 = bench::cpu_seconds();
    const std::optional<double> server_cpu0 = server.cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    auto pa = replica::sync_once(*a, ta, scopes, [](replica::SyncStatus) {});
    if (!pa) die("push pass: " + pa.error().message());
    out.push = seconds_since(t0);
    auto pb = replica::sync_once(*b, tb, scopes, [](replica::SyncStatus) {});
    if (!pb) die("pull pass: " + pb.error().message());
    out.total = seconds_since(t0);
    out.client_cpu = bench::cpu_seconds() - cpu0;
    if (server_cpu0) out.server_cpu = *server.cpu_seconds() - *server_cpu0;
    out.connections = http::connections_opened() - c0;
    out.own = out.total - (ta.in_calls + tb.in_calls);
    if (pa->pushed != kRows || pb->pulled < kRows)
        die(fmt::format("pushed {} and pulled {}, wanted {}", pa->pushed, pb->pulled, kRows));
    out.bodies = ta.bodies();
    out.push_requests = out.bodies.size();
    const auto pulled = tb.bodies();
    out.bodies.insert(out.bodies.end(), pulled.begin(), pulled.end());
    out.requests = out.bodies.size();
    return out;
}

struct CurlRun {
    double total = 0, push = 0;
    double curl_cpu = 0;
    std::optional<double> server_cpu;
};

// The same bodies replayed on a fresh server: A's requests, then B's, each by one curl on
// one connection.
CurlRun run_curl(bool stand_in, const fs::path& bin, const fs::path& work,
                 const std::vector<std::pair<std::string, std::string>>& bodies, std::size_t push_requests) {
    CurlRun out;
    AnyServer server(stand_in, bin, work / "server-curl");
    const std::string token = server.token();
    auto write_cfg = [&](const fs::path& file, std::size_t from, std::size_t to) {
        std::ofstream cfg(file);
        for (std::size_t i = from; i < to; ++i) {
            const fs::path body = work / fmt::format("body-{}.json", i);
            std::ofstream(body, std::ios::binary) << bodies[i].second;
            cfg << (i > from ? "next\n" : "") << "url = \"" << server.url() << bodies[i].first << "\"\n"
                << "header = \"Authorization: Bearer " << token << "\"\n"
                << "header = \"Content-Type: application/json; charset=utf-8\"\n"
                << "header = \"Expect:\"\n"
                << "data-binary = \"@" << body.string() << "\"\n"
                << "output = \"/dev/null\"\n"
                << "fail\n";
        }
    };
    write_cfg(work / "push.cfg", 0, push_requests);
    write_cfg(work / "pull.cfg", push_requests, bodies.size());
    const double cpu0 = bench::cpu_seconds(RUSAGE_CHILDREN);
    const std::optional<double> server_cpu0 = server.cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    int rc = std::system(fmt::format("curl -sS -K '{}'", (work / "push.cfg").string()).c_str());
    out.push = seconds_since(t0);
    if (rc == 0) rc = std::system(fmt::format("curl -sS -K '{}'", (work / "pull.cfg").string()).c_str());
    out.total = seconds_since(t0);
    out.curl_cpu = bench::cpu_seconds(RUSAGE_CHILDREN) - cpu0;
    if (server_cpu0) out.server_cpu = *server.cpu_seconds() - *server_cpu0;
    if (rc != 0) die("curl failed");
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path self = fs::canonical("/proc/self/exe");
    bool stand_in = false;
    int rounds = 3;
    fs::path bin = self.parent_path().parent_path().parent_path() / "pixoraserver";
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--stand-in") stand_in = true;
        else if (arg == "--rounds" && i + 1 < argc) rounds = std::max(1, std::atoi(argv[++i]));
        else bin = argv[i];
    }
    if (!stand_in && !fs::exists(bin)) die(fmt::format("no server program at {} (pass its path)", bin.string()));
    auto base = common::private_temp_dir();
    if (!base) die(base.error());
    const fs::path work = *base / fmt::format("bench-sync-http-{}", ::getpid());

    std::printf("sync_http: %d item rows pushed by A and pulled by a fresh B over loopback (%s)\n", kRows,
                stand_in ? "stand-in server: httplib over the store in this process" : "pixoraserver");
    double best_ours = 0, best_curl = 0, low = 0, high = 0;
    std::vector<std::pair<std::string, std::string>> bodies;  // our first run's, which every curl replays
    std::size_t push_requests = 0;
    for (int round = 0; round < rounds; ++round) {
        // The order alternates, so that a machine that gets busier or quieter during a round
        // favours neither side.
        const fs::path ours_dir = work / fmt::format("ours-{}", round);
        const fs::path curl_dir = work / fmt::format("curl-{}", round);
        fs::create_directories(ours_dir);
        fs::create_directories(curl_dir);
        OurRun ours;
        CurlRun curl;
        if (round % 2 == 1) curl = run_curl(stand_in, bin, curl_dir, bodies, push_requests);
        ours = run_ours(stand_in, bin, ours_dir);
        if (round == 0) {
            bodies = std::move(ours.bodies);
            push_requests = ours.push_requests;
        }
        if (round % 2 == 0) curl = run_curl(stand_in, bin, curl_dir, bodies, push_requests);
        const double ratio = ours.total / curl.total;
        std::printf("  round %d: ours %.3f s (push %.3f, pull %.3f; own work %.3f; %zu requests, %llu connection(s) "
                    "with the sign-in)   curl -K %.3f s (push %.3f, pull %.3f)   ratio %.2fx\n",
                    round + 1, ours.total, ours.push, ours.total - ours.push, ours.own, ours.requests,
                    static_cast<unsigned long long>(ours.connections), curl.total, curl.push,
                    curl.total - curl.push, ratio);
        // Both sides share the cores: the client's CPU beside curl's shows what our side costs
        // the machine, the server's that it did the same work for both.
        auto server_cpu = [](const std::optional<double>& s) {
            return s ? fmt::format("{:.3f} s", *s) : std::string("in this process");
        };
        std::printf("           CPU: ours %.3f s, its server %s   curl %.3f s, its server %s\n", ours.client_cpu,
                    server_cpu(ours.server_cpu).c_str(), curl.curl_cpu, server_cpu(curl.server_cpu).c_str());
        std::fflush(stdout);
        if (round == 0 || ours.total < best_ours) best_ours = ours.total;
        if (round == 0 || curl.total < best_curl) best_curl = curl.total;
        low = round == 0 ? ratio : std::min(low, ratio);
        high = round == 0 ? ratio : std::max(high, ratio);
    }
    fs::remove_all(work);
    std::printf("  ratio ours/curl: %.2f-%.2fx over %d round(s); best %.3f s against best %.3f s: %.2fx (target <= 1.3x)\n",
                low, high, rounds, best_ours, best_curl, best_ours / best_curl);
    return 0;
}
