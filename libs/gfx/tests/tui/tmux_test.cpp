// gfx-demo --tui end to end in a real terminal emulator: a detached tmux server on a socket of
// its own runs a script that records the terminal modes, runs the demo and records them again.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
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

bool wait_for(const std::function<bool()>& done, std::chrono::seconds limit = 15s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return done();
}

class TmuxDemo {
public:
    TmuxDemo() {
        static int counter = 0;
        socket_ = fmt::format("pixora-tui-{}-{}", ::getpid(), counter++);
        auto base = common::private_temp_dir();
        if (!base) throw std::runtime_error(base.error());
        dir_ = *base / socket_;
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    ~TmuxDemo() {
        (void)tmux({"kill-server"});
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    const fs::path& dir() const { return dir_; }

    std::string tmux(std::vector<std::string> args) const {
        common::process::Command c("tmux");
        c.arg("-L").arg(socket_).arg("-f").arg("/dev/null").args(args);
        auto out = c.output();
        if (!out) return {};
        return std::string(out->out.begin(), out->out.end());
    }

    // The pane's value of a format such as "#{alternate_on}".
    std::string pane(const std::string& format) const {
        std::string v = tmux({"display-message", "-p", "-t", "demo", format});
        while (!v.empty() && v.back() == '\n') v.pop_back();
        return v;
    }

    void start() const {
        const auto q = [](const fs::path& p) { return fmt::format("'{}'", p.string()); };
        std::ofstream(dir_ / "run.sh") << "stty -a > " << q(dir_ / "stty-before") << "\n"
                                       << q(GFX_DEMO_TOOL) << " --tui --hostile-text --events-log "
                                       << q(dir_ / "events.jsonl") << "\n"
                                       << "echo $? > " << q(dir_ / "status.tmp") << "\n"
                                       << "stty -a > " << q(dir_ / "stty-after") << "\n"
                                       << "mv " << q(dir_ / "status.tmp") << " " << q(dir_ / "status") << "\n"
                                       << "exec sleep 600\n";
        tmux({"new-session", "-d", "-s", "demo", "-x", "100", "-y", "30", fmt::format("sh {}", q(dir_ / "run.sh"))});
    }

    std::string status() const { return slurp(dir_ / "status"); }
    std::string events() const { return slurp(dir_ / "events.jsonl"); }

private:
    std::string socket_;
    fs::path dir_;
};

// Running, with the demo's characters and 24-bit colours on screen, keys and a paste reaching
// the runtime, and outside text shown as characters only.
void exercise(const TmuxDemo& t, const std::string& title) {
    ASSERT_TRUE(wait_for([&] { return t.pane("#{alternate_on}") == "1"; })) << "the demo did not start";
    ASSERT_TRUE(wait_for([&] {
        return t.tmux({"capture-pane", "-p", "-t", "demo"}).find("Pixora") != std::string::npos;
    }));
    EXPECT_EQ(t.pane("#{cursor_flag}"), "0");

    t.tmux({"send-keys", "-t", "demo", "-l", "hi"});
    t.tmux({"set-buffer", "-b", "pixora", "pasted text"});
    t.tmux({"paste-buffer", "-p", "-b", "pixora", "-t", "demo"});
    EXPECT_TRUE(wait_for([&] {
        const std::string e = t.events();
        return e.find("\"ch\":\"h\"") != std::string::npos && e.find("\"ch\":\"i\"") != std::string::npos &&
               e.find("{\"kind\":2,\"name\":\"Paste\",\"text\":\"pasted text\"}") != std::string::npos;
    })) << t.events();
    ASSERT_TRUE(wait_for([&] {
        return t.tmux({"capture-pane", "-p", "-t", "demo"}).find("last: paste of 11 bytes") != std::string::npos;
    }));

    const std::string styled = t.tmux({"capture-pane", "-p", "-e", "-t", "demo"});
    EXPECT_NE(styled.find("Pixora"), std::string::npos);
    EXPECT_NE(styled.find("38;2;"), std::string::npos);
    EXPECT_NE(styled.find("48;2;"), std::string::npos);
    const std::string plain = t.tmux({"capture-pane", "-p", "-t", "demo"});
    EXPECT_NE(plain.find("file: evil ]0;pwned name [2Jend  !"), std::string::npos) << plain;
    EXPECT_NE(plain.find("Pixora"), std::string::npos) << "the screen was cleared";
    EXPECT_EQ(t.pane("#{pane_title}"), title);
}

void expect_restored(const TmuxDemo& t, const std::string& status) {
    ASSERT_TRUE(wait_for([&] { return fs::exists(t.dir() / "status"); })) << "the demo did not end";
    EXPECT_EQ(t.status(), status + "\n");
    EXPECT_EQ(t.pane("#{alternate_on}"), "0");
    EXPECT_EQ(t.pane("#{cursor_flag}"), "1");
    const std::string before = slurp(t.dir() / "stty-before"), after = slurp(t.dir() / "stty-after");
    EXPECT_FALSE(before.empty());
    EXPECT_EQ(before, after);
}

}  // namespace

TEST(TuiEndToEnd, CtrlCEndsAndRestores) {
    TmuxDemo t;
    t.start();
    const std::string title = t.pane("#{pane_title}");
    ASSERT_NE(title, "pwned");
    exercise(t, title);
    t.tmux({"send-keys", "-t", "demo", "C-c"});
    expect_restored(t, "0");
    EXPECT_EQ(t.pane("#{pane_title}"), title);
}

TEST(TuiEndToEnd, SigtermRestoresAndEnds) {
    TmuxDemo t;
    t.start();
    const std::string title = t.pane("#{pane_title}");
    exercise(t, title);
    // The demo is the only child of the pane's shell.
    const std::string shell = t.pane("#{pane_pid}");
    std::string children;
    ASSERT_TRUE(wait_for([&] {
        children = slurp(fmt::format("/proc/{}/task/{}/children", shell, shell));
        return !children.empty();
    }));
    const pid_t demo = std::stoi(children);
    ASSERT_EQ(slurp(fmt::format("/proc/{}/comm", demo)), "gfx-demo\n");
    ASSERT_EQ(::kill(demo, SIGTERM), 0);
    expect_restored(t, "143");
}
