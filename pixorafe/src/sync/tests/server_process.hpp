#pragma once
// The real pixoraserver program as a child process on 127.0.0.1, over a data directory
// that outlives it: stop() sends SIGTERM, kill() SIGKILL, start() runs it again on the same
// directory.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

#include <fmt/format.h>

namespace pixorafe::sync::testing {

class ServerProcess {
public:
    ServerProcess(std::filesystem::path bin, std::filesystem::path dir) : bin_(std::move(bin)), dir_(std::move(dir)) {
        std::filesystem::create_directories(dir_);
        start();
    }
    ~ServerProcess() { stop(); }
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    // Starts the program (a new port each time); the bootstrap account's password is
    // printed only on the first start.
    void start() {
        if (pid_ > 0) return;
        const auto out = dir_ / "out", err = dir_ / "err";
        std::filesystem::remove(err);
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork");
        if (pid_ == 0) {
            // Ends with this process, however that ends (a signal runs no destructor).
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            ::setenv("PIXORASERVER_PORT", "0", 1);
            ::setenv("PIXORASERVER_LISTEN", "127.0.0.1", 1);
            ::setenv("PIXORASERVER_DATA_DIR", (dir_ / "data").c_str(), 1);
            ::setenv("PIXORASERVER_BOOTSTRAP_USER", "admin", 1);
            ::setenv("LOG_LEVEL", "warn", 1);
            ::unsetenv("PORT");
            const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(o, 1);
            ::dup2(e, 2);
            ::execl(bin_.c_str(), bin_.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        port_ = 0;
        for (int i = 0; i < 400 && port_ == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
            std::ifstream f(err);
            for (std::string line; std::getline(f, line);)
                if (line.starts_with("pixoraserver: listening on 127.0.0.1:"))
                    port_ = static_cast<std::uint16_t>(std::stoi(line.substr(line.rfind(':') + 1)));
        }
        if (port_ == 0) {
            stop();
            throw std::runtime_error("the server did not start");
        }
        if (password_.empty()) {
            std::ifstream f(out);
            std::string line;
            std::getline(f, line);
            const std::string marker = "one-time password: ";
            if (const auto at = line.find(marker); at != std::string::npos) password_ = line.substr(at + marker.size());
        }
    }
    // SIGTERM, then waits for the program to end.
    void stop() { end(SIGTERM); }
    // SIGKILL: the program ends wherever it is, as in a crash.
    void kill() { end(SIGKILL); }
    std::uint16_t port() const { return port_; }
    std::string url() const { return fmt::format("http://127.0.0.1:{}", port_); }
    const std::string& password() const { return password_; }
    std::filesystem::path data_dir() const { return dir_ / "data"; }

private:
    void end(int sig) {
        const pid_t pid = pid_.exchange(-1);
        if (pid <= 0) return;
        ::kill(pid, sig);
        ::waitpid(pid, nullptr, 0);
    }

    std::filesystem::path bin_;
    std::filesystem::path dir_;
    // A test may stop the program from another thread (a proxy that cuts the server off).
    std::atomic<pid_t> pid_{-1};
    std::uint16_t port_ = 0;
    std::string password_;
};

}  // namespace pixorafe::sync::testing
