#pragma once
// A private tmux server for console end-to-end tests: its own socket and a private working
// directory, both gone when it ends. A test starts one session in it that runs a script.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/private_dir.hpp"
#include "common/process.hpp"

namespace gfx::testing {

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Polls until `done` holds or the limit passes; its last answer.
inline bool wait_for(const std::function<bool()>& done,
                     std::chrono::milliseconds limit = std::chrono::milliseconds(15000)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

// A path quoted for the session's shell script.
inline std::string shell_quote(const std::filesystem::path& p) { return fmt::format("'{}'", p.string()); }

class TmuxServer {
 public:
  // `name` tells the servers of several test programs apart; each object gets a server of its own
  // (a killed one may linger briefly).
  TmuxServer(std::string_view name, std::string session) : session_(std::move(session)) {
    static int instances = 0;
    socket_ = fmt::format("pixora-{}-{}-{}", name, ::getpid(), ++instances);
    auto base = common::private_temp_dir();
    if (!base) throw std::runtime_error(base.error());
    dir_ = *base / socket_;
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  ~TmuxServer() {
    (void)tmux({"kill-server"});
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  TmuxServer(const TmuxServer&) = delete;
  TmuxServer& operator=(const TmuxServer&) = delete;

  const std::filesystem::path& dir() const { return dir_; }
  const std::string& session() const { return session_; }

  // tmux's standard output for one command on this server.
  std::string tmux(std::vector<std::string> args) const {
    common::process::Command c("tmux");
    c.arg("-L").arg(socket_).arg("-f").arg("/dev/null").args(args);
    auto out = c.output();
    if (!out) return {};
    return std::string(out->out.begin(), out->out.end());
  }

  // Writes `script` to run.sh and starts the session on it, `cols` × `rows`; `extra` follows the
  // new-session command (e.g. {";", "set-option", …}).
  void start_script(const std::string& script, int cols = 100, int rows = 30,
                    std::vector<std::string> extra = {}) const {
    std::ofstream(dir_ / "run.sh") << script;
    std::vector<std::string> args{"new-session", "-d", "-s", session_, "-x", std::to_string(cols),
                                  "-y", std::to_string(rows), fmt::format("sh {}", shell_quote(dir_ / "run.sh"))};
    args.insert(args.end(), extra.begin(), extra.end());
    tmux(args);
  }

  // One pane format value, without the line feed.
  std::string pane(const std::string& format) const {
    std::string v = tmux({"display-message", "-p", "-t", session_, format});
    while (!v.empty() && v.back() == '\n') v.pop_back();
    return v;
  }
  std::string screen() const { return tmux({"capture-pane", "-p", "-t", session_}); }
  void keys(const std::vector<std::string>& k) const {
    std::vector<std::string> args{"send-keys", "-t", session_};
    args.insert(args.end(), k.begin(), k.end());
    tmux(args);
  }

 private:
  std::string session_;
  std::string socket_;
  std::filesystem::path dir_;
};

}  // namespace gfx::testing
