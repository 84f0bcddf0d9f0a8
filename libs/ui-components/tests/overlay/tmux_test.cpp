// ui-widgets --tui overlays end to end in tmux at 100 × 30 (private socket): the palette filters,
// moves and runs a command that the log names, a toast comes and goes on the sped-up clock, the
// finder shows its search in progress, then its groups and the failed source, and Escape closes.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>

#include <fmt/format.h>

#include "common/private_dir.hpp"
#include "common/process.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit = 15s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

class Tmux {
 public:
  Tmux() {
    socket_ = fmt::format("pixora-overlays-{}", ::getpid());
    auto base = common::private_temp_dir();
    if (!base) throw std::runtime_error(base.error());
    dir_ = *base / socket_;
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  ~Tmux() {
    (void)tmux({"kill-server"});
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string tmux(std::vector<std::string> args) const {
    common::process::Command c("tmux");
    c.arg("-L").arg(socket_).arg("-f").arg("/dev/null").args(args);
    auto out = c.output();
    if (!out) return {};
    return std::string(out->out.begin(), out->out.end());
  }
  void keys(std::vector<std::string> k) const {
    std::vector<std::string> args{"send-keys", "-t", "w"};
    args.insert(args.end(), k.begin(), k.end());
    tmux(args);
  }
  std::string screen() const { return tmux({"capture-pane", "-p", "-t", "w"}); }
  std::string log() const { return slurp(dir_ / "events.log"); }
  const fs::path& dir() const { return dir_; }
  void start(const std::string& args) const {
    const auto q = [](const fs::path& p) { return fmt::format("'{}'", p.string()); };
    std::ofstream(dir_ / "run.sh") << q(UI_WIDGETS_TOOL) << " --tui --log " << q(dir_ / "events.log") << " " << args
                                   << "\n"
                                   << "echo $? > " << q(dir_ / "status.tmp") << "\n"
                                   << "mv " << q(dir_ / "status.tmp") << " " << q(dir_ / "status") << "\n"
                                   << "exec sleep 600\n";
    tmux({"new-session", "-d", "-s", "w", "-x", "100", "-y", "30", fmt::format("sh {}", q(dir_ / "run.sh"))});
  }

 private:
  std::string socket_;
  fs::path dir_;
};

bool has(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }

}  // namespace

TEST(OverlaysTmux, PaletteToastAndFinder) {
  Tmux t;
  t.start("--time-scale 10 overlays");
  std::string screen;
  ASSERT_TRUE(wait_for([&] { return has(screen = t.screen(), "Ctrl+P command palette"); })) << screen;

  // The palette: 'gt' matches one command by its label and one by its detail.
  t.keys({"C-p"});
  ASSERT_TRUE(wait_for([&] { return has(screen = t.screen(), "search…"); })) << screen;
  t.keys({"g", "t"});
  ASSERT_TRUE(wait_for([&] { return has(screen = t.screen(), "2 of 25"); })) << screen;
  EXPECT_TRUE(has(screen, "Go To Line"));
  EXPECT_TRUE(has(screen, "Jump To Date"));
  t.keys({"Down"});
  ASSERT_TRUE(wait_for([&] { return has(t.log(), R"({"palette":"Select 1"})"); })) << t.log();
  t.keys({"Enter"});
  ASSERT_TRUE(wait_for([&] { return has(t.log(), R"({"event":"command","command":"Jump To Date"})"); })) << t.log();
  // The palette is gone; the toast comes, then leaves after five units of the tenfold clock.
  ASSERT_TRUE(wait_for([&] {
    screen = t.screen();
    return !has(screen, "of 25") && has(screen, "Ran Jump To Date");
  })) << screen;
  const auto seen = std::chrono::steady_clock::now();
  ASSERT_TRUE(wait_for([&] { return !has(screen = t.screen(), "Ran Jump To Date"); }, 3s)) << screen;
  EXPECT_LT(std::chrono::steady_clock::now() - seen, 3s);  // five seconds on a clock ten times as fast
  EXPECT_TRUE(has(t.log(), R"({"toast":"expired"})"));

  // The finder: searching first, then both groups and the failed source.
  t.keys({"C-f"});
  ASSERT_TRUE(wait_for([&] { return has(screen = t.screen(), "type to search"); })) << screen;
  t.keys({"c", "a"});
  ASSERT_TRUE(wait_for([&] { return has(screen = t.screen(), "searching…"); })) << screen;
  ASSERT_TRUE(wait_for([&] {
    screen = t.screen();
    return has(screen, "files") && has(screen, "tags") && has(screen, "✕ text: failed: index offline");
  })) << screen;
  EXPECT_TRUE(has(screen, "cat.jpg"));
  EXPECT_TRUE(has(screen, "3 results"));
  EXPECT_FALSE(has(screen, "searching…"));
  t.keys({"Escape"});
  ASSERT_TRUE(wait_for([&] { return !has(screen = t.screen(), "3 results"); })) << screen;
  EXPECT_TRUE(has(t.log(), R"({"finder":"Close"})"));

  t.keys({"C-q"});
  ASSERT_TRUE(wait_for([&] { return fs::exists(t.dir() / "status"); })) << "Ctrl+Q did not end the program";
  EXPECT_EQ(slurp(t.dir() / "status"), "0\n");
}
