#pragma once
// Fixtures of the server tests: a private temporary directory, a real server on
// 127.0.0.1 with an ephemeral port, and a small HTTP client that keeps the exact bytes.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <common/clock.hpp>
#include <httplib/server_runtime.hpp>

#include "pixoraserver_server/state.hpp"

namespace server_test {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

struct Answer {
    int code = 0;
    std::string status_line;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string raw;
    std::optional<std::string> header(std::string_view name) const;
};

// One request on a fresh connection ("Connection: close"); `extra` holds header lines
// ("Name: value\r\n"...).
Answer http(std::uint16_t port, std::string_view method, std::string_view target, std::string_view body = {},
            std::string_view extra = {});
std::string bearer(std::string_view token);

// A state over a fresh temporary data directory.
struct TestState {
    TempDir dir;
    std::shared_ptr<pixoraserver::server::ServerState> state;
    explicit TestState(std::shared_ptr<common::Clock> clock = {});
};

// The server over a TestState, serving on 127.0.0.1 until destroyed.
class LiveServer {
public:
    explicit LiveServer(std::shared_ptr<common::Clock> clock = {},
                        std::optional<pixoraserver::server::handlers::sync::PollLimits> limits = {});
    ~LiveServer();
    // Stops the server as its host would (waiting polls answer first); idempotent.
    void stop();
    std::uint16_t port() const { return port_; }
    pixoraserver::server::ServerState& state() { return *ts_.state; }
    // The HTTP runtime's counters (workers, parked connections).
    httplib::server_runtime::Server::Stats http_stats() { return server_->http().stats(); }
    const std::filesystem::path& dir() const { return ts_.dir.path(); }

private:
    TestState ts_;
    // Guards server_ against the server thread, which clears it once run() has returned and
    // before the running server is destroyed, as the host program's stopper does.
    std::mutex mu_;
    pixoraserver::server::RunningServer* server_ = nullptr;
    std::thread thread_;
    std::uint16_t port_ = 0;
};

// Creates an account with that password (hashing for real).
void add_user(const pixoraserver::server::ServerState& state, const std::string& name, const std::string& password);
// Signs in through the API and returns the token.
std::string sign_in(std::uint16_t port, const std::string& name, const std::string& password);
// Creates the account, when it does not exist yet, and a device token for it, without the API.
std::string device_token_for(LiveServer& live, const std::string& user);

std::int64_t query_int(const pixoraserver::repo::Db& db, const std::string& sql, const std::string& arg = {});
std::optional<std::string> query_text(const pixoraserver::repo::Db& db, const std::string& sql,
                                      const std::string& arg = {});

}  // namespace server_test
