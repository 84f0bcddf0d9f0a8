#pragma once
// A real pixoraserver for the sync benchmarks: a child process on 127.0.0.1 with a fresh
// data directory and its bootstrap account.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/timing.hpp"
#include "pixorafe/sync/http/calls.hpp"

namespace {
// Each program prints its own name with the failure, stops the running server
// (stop_servers) and exits.
[[noreturn]] void die(const std::string& text);

// The servers started and not yet stopped; die() stops them, since exit() runs no
// destructor of main's objects and would leave them running.
inline std::vector<pid_t>& running_servers() {
    static std::vector<pid_t> pids;
    return pids;
}

void stop_server(pid_t pid) {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    auto& v = running_servers();
    v.erase(std::remove(v.begin(), v.end(), pid), v.end());
}

void stop_servers() {
    while (!running_servers().empty()) stop_server(running_servers().back());
}

// A pixoraserver on 127.0.0.1 with a fresh data directory and its bootstrap account.
class Server {
public:
    Server(const std::filesystem::path& bin, const std::filesystem::path& dir) {
        std::filesystem::create_directories(dir);
        const std::filesystem::path out = dir / "out", err = dir / "err";
        pid_ = ::fork();
        if (pid_ == 0) {
            // Ends with this process, however that ends (a signal runs no destructor).
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            ::setenv("PIXORASERVER_PORT", "0", 1);
            ::setenv("PIXORASERVER_LISTEN", "127.0.0.1", 1);
            ::setenv("PIXORASERVER_DATA_DIR", (dir / "data").c_str(), 1);
            ::setenv("PIXORASERVER_BOOTSTRAP_USER", "admin", 1);
            ::setenv("LOG_LEVEL", "warn", 1);
            ::unsetenv("PORT");
            const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(o, 1);
            ::dup2(e, 2);
            ::execl(bin.c_str(), bin.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        if (pid_ > 0) running_servers().push_back(pid_);
        for (int i = 0; i < 400 && port_.empty(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
            std::ifstream f(err);
            for (std::string line; std::getline(f, line);)
                if (line.starts_with("pixoraserver: listening on 127.0.0.1:")) port_ = line.substr(line.rfind(':') + 1);
        }
        if (port_.empty()) die("the server did not start");
        std::ifstream f(out);
        std::string line;
        std::getline(f, line);
        const std::string marker = "one-time password: ";
        const auto at = line.find(marker);
        if (at == std::string::npos) die("no bootstrap password");
        password_ = line.substr(at + marker.size());
    }
    ~Server() {
        if (pid_ > 0) stop_server(pid_);
    }
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;
    std::string url() const { return "http://127.0.0.1:" + port_; }
    // The CPU seconds the server process has used so far.
    double cpu_seconds() const { return bench::cpu_seconds_of(pid_); }
    std::string token() const {
        auto t = pixorafe::sync::http::password_login(url(), "admin", password_, "bench");
        if (!t) die("login: " + t.error().message());
        return *t;
    }

private:
    pid_t pid_ = -1;
    std::string port_;
    std::string password_;
};

}  // namespace
