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

#include "gfx/testing/tmux.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using gfx::testing::slurp;
using gfx::testing::wait_for;

// The script's files in dir() are the only record of how the demo ended; the screen and the pane's
// state are asked of tmux itself.
class TmuxDemo : public gfx::testing::TmuxServer {
public:
    TmuxDemo() : TmuxServer("tui", "demo") {}

    void start() const {
        const auto q = gfx::testing::shell_quote;
        // The status goes to a temporary name and is renamed last, so once "status" exists it is
        // complete and stty-after has been written too. The final sleep keeps the pane alive, so
        // its flags and title can still be queried after the demo has gone.
        start_script("stty -a > " + q(dir() / "stty-before") + "\n" + q(GFX_DEMO_TOOL) +
                     " --tui --hostile-text --events-log " + q(dir() / "events.jsonl") + "\n" + "echo $? > " +
                     q(dir() / "status.tmp") + "\n" + "stty -a > " + q(dir() / "stty-after") + "\n" + "mv " +
                     q(dir() / "status.tmp") + " " + q(dir() / "status") + "\n" + "exec sleep 600\n");
    }

    std::string status() const { return slurp(dir() / "status"); }
    std::string events() const { return slurp(dir() / "events.jsonl"); }
};

// Running, with the demo's characters and 24-bit colours on screen, keys and a paste reaching
// the runtime, and outside text shown as characters only.
void exercise(const TmuxDemo& t, const std::string& title) {
    ASSERT_TRUE(wait_for([&] { return t.pane("#{alternate_on}") == "1"; })) << "the demo did not start";
    // The alternate screen can be on before the first frame is drawn, so the text needs a wait of
    // its own.
    ASSERT_TRUE(wait_for([&] {
        return t.tmux({"capture-pane", "-p", "-t", "demo"}).find("Pixora") != std::string::npos;
    }));
    EXPECT_EQ(t.pane("#{cursor_flag}"), "0");

    t.tmux({"send-keys", "-t", "demo", "-l", "hi"});
    t.tmux({"set-buffer", "-b", "pixora", "pasted text"});
    // With -p tmux wraps the text in bracketed paste codes if the application asked for them,
    // which is how it can arrive as one Paste event and not as eleven characters.
    t.tmux({"paste-buffer", "-p", "-b", "pixora", "-t", "demo"});
    EXPECT_TRUE(wait_for([&] {
        const std::string e = t.events();
        return e.find("\"ch\":\"h\"") != std::string::npos && e.find("\"ch\":\"i\"") != std::string::npos &&
               e.find("{\"kind\":2,\"name\":\"Paste\",\"text\":\"pasted text\"}") != std::string::npos;
    })) << t.events();
    // The event log can be ahead of the screen, so the captures below wait until the paste has
    // been drawn.
    ASSERT_TRUE(wait_for([&] {
        return t.tmux({"capture-pane", "-p", "-t", "demo"}).find("last: paste of 11 bytes") != std::string::npos;
    }));

    const std::string styled = t.tmux({"capture-pane", "-p", "-e", "-t", "demo"});
    EXPECT_NE(styled.find("Pixora"), std::string::npos);
    // With -e the capture keeps the style sequences: 38;2 starts a 24-bit foreground and 48;2 a
    // 24-bit background.
    EXPECT_NE(styled.find("38;2;"), std::string::npos);
    EXPECT_NE(styled.find("48;2;"), std::string::npos);
    const std::string plain = t.tmux({"capture-pane", "-p", "-t", "demo"});
    // These are the printable remains of a set-title and a clear-screen sequence. Had the terminal
    // obeyed them, the title would be "pwned" and the earlier text gone, which the next two checks
    // look for.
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
    // Two empty strings would compare equal, so the check below needs a real first recording.
    EXPECT_FALSE(before.empty());
    EXPECT_EQ(before, after);
}

}  // namespace

TEST(TuiEndToEnd, CtrlCEndsAndRestores) {
    TmuxDemo t;
    t.start();
    const std::string title = t.pane("#{pane_title}");
    // If the title were "pwned" from the start, finding it unchanged later would prove nothing.
    ASSERT_NE(title, "pwned");
    exercise(t, title);
    t.tmux({"send-keys", "-t", "demo", "C-c"});
    // A shell reports 130 for a process killed by SIGINT, so 0 means the demo exited by itself.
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
    // The process name is checked before the signal is sent, so a wrong pid fails the test instead
    // of killing something else.
    ASSERT_EQ(slurp(fmt::format("/proc/{}/comm", demo)), "gfx-demo\n");
    ASSERT_EQ(::kill(demo, SIGTERM), 0);
    // The shell reports death by a signal as 128 plus its number, and SIGTERM is 15.
    expect_restored(t, "143");
}
