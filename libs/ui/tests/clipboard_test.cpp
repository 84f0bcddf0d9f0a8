// The clipboard slots with a fake back end, and the clipboard programs run as real children.

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <unistd.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "common/clock.hpp"
#include "ui/runtime/clipboard.hpp"
#include "ui/runtime/runtime.hpp"
#include "ui/testing.hpp"
#include "clipboard_fake.hpp"

namespace {

namespace cb = ui::runtime::clipboard;
namespace fs = std::filesystem;

class ClipboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cb::testing::reset_slots();
    fake = std::make_shared<clipboard_fake::FakeBackend>();
    cb::set_backend(fake);
  }
  void TearDown() override {
    cb::set_backend(nullptr);
    cb::testing::reset_slots();
  }
  std::shared_ptr<clipboard_fake::FakeBackend> fake;
};

// A directory of scripts for a program's place on PATH.
struct ScriptDir {
  fs::path dir;
  ScriptDir() {
    char tmpl[] = "/tmp/clipboard-test-XXXXXX";
    dir = ::mkdtemp(tmpl);
  }
  ~ScriptDir() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  fs::path script(const std::string& name, const std::string& body) {
    const fs::path p = dir / name;
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(p, fs::perms::owner_all);
    return p;
  }
};


}  // namespace

TEST_F(ClipboardTest, HandlesAreMadeLazilyAndRemadeAfterAFailure) {
  EXPECT_EQ(fake->handles, 0);
  ASSERT_TRUE(cb::set_text("one"));
  EXPECT_EQ(fake->handles, 1) << "the writing slot's first call";
  EXPECT_EQ(cb::get_text(), "one");
  EXPECT_EQ(fake->handles, 2) << "the reading slot has its own";
  EXPECT_EQ(cb::get_text(), "one");
  EXPECT_EQ(fake->handles, 2) << "kept while it works";
  fake->fail_get = true;
  EXPECT_EQ(cb::get_text(), std::unexpected(std::string("clipboard busy")));
  fake->fail_get = false;
  EXPECT_EQ(cb::get_text(), "one");
  EXPECT_EQ(fake->handles, 3) << "the failed handle was dropped";
  fake->fail_image = true;
  EXPECT_FALSE(cb::get_image());
  fake->fail_image = false;
  fake->image = {{1, 2, 3, 4}, 1, 1};
  auto img = cb::get_image();
  ASSERT_TRUE(img);
  EXPECT_EQ(img->pixels, (std::vector<std::uint8_t>{1, 2, 3, 4}));
  EXPECT_EQ(fake->handles, 5);
}

TEST_F(ClipboardTest, APoisonedSlotLeavesTheOtherTwoWorking) {
  struct Case {
    const char* name;
    bool clipboard_fake::FakeBackend::*thrower;
    int poisoned;  // 0 reading, 1 writing, 2 image
    const char* what;
  } cases[] = {{"get", &clipboard_fake::FakeBackend::throw_get, 0, "reader blew up"},
               {"set", &clipboard_fake::FakeBackend::throw_set, 1, "writer blew up"},
               {"image", &clipboard_fake::FakeBackend::throw_image, 2, "image blew up"}};
  for (const auto& c : cases) {
    cb::testing::reset_slots();
    (*fake).*(c.thrower) = true;
    auto call = [](int which) -> std::expected<void, std::string> {
      if (which == 0) {
        auto r = cb::get_text();
        if (!r) return std::unexpected(r.error());
        return {};
      }
      if (which == 1) return cb::set_text("t");
      auto r = cb::get_image();
      if (!r) return std::unexpected(r.error());
      return {};
    };
    EXPECT_EQ(call(c.poisoned), std::unexpected(std::string(c.what))) << c.name << ": the call itself";
    (*fake).*(c.thrower) = false;
    EXPECT_EQ(call(c.poisoned), std::unexpected(std::string("clipboard poisoned"))) << c.name;
    EXPECT_EQ(call(c.poisoned), std::unexpected(std::string("clipboard poisoned"))) << c.name << ": for good";
    for (int other = 0; other < 3; ++other)
      if (other != c.poisoned) {
        EXPECT_TRUE(call(other)) << c.name << " leaves " << other;
      }
  }
}

TEST_F(ClipboardTest, AFailingCopySelectionLeavesTheRuntimeAlone) {
  auto rt = ui::runtime::UiRuntime::create<ui_testing::TestMsg, ui_testing::PendingRequest>(
      std::make_unique<ui_testing::TestApp>());
  rt->selection_text = "picked";
  rt->carets[1] = 3;
  fake->fail_set = true;
  ui::runtime::copy_selection("picked");
  EXPECT_EQ(rt->selection_text, "picked");
  EXPECT_EQ(rt->carets.at(1), 3u);
  fake->fail_set = false;
  ui::runtime::copy_selection("picked");
  EXPECT_EQ(fake->text, "picked");
}

// A test clock whose every pause moves it 100 ms while only 5 ms really pass.
class FastClock final : public common::Clock {
 public:
  std::chrono::system_clock::time_point now() const override { return inner_.now(); }
  std::chrono::steady_clock::time_point steady_now() const override { return inner_.steady_now(); }
  void sleep_for(std::chrono::nanoseconds) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    inner_.advance(std::chrono::milliseconds(100));
  }

 private:
  common::ManualClock inner_;
};

// Whether any process runs with the argument in its command line.
bool running_with(const std::string& arg) {
  for (const auto& p : fs::directory_iterator("/proc")) {
    std::ifstream f(p.path() / "cmdline");
    std::string cmd((std::istreambuf_iterator<char>(f)), {});
    if (cmd.find(arg) != std::string::npos) return true;
  }
  return false;
}

TEST(ClipboardPrograms, AHangingProgramFailsAtTheDeadlineAndIsKilled) {
  ScriptDir d;
  // exec: the script's own process is the one that hangs, with a marker argument.
  const std::string marker = "4321.5" + std::to_string(::getpid());
  const auto hang = d.script("xclip", "exec sleep " + marker);
  // First on PATH, found by name like the real program.
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (d.dir.string() + ":" + old_path).c_str(), 1);
  auto clock = std::make_shared<FastClock>();
  auto backend = cb::program_backend(cb::programs_for("xclip"), {std::chrono::milliseconds(2000), clock});
  auto h = backend->create_handle();
  const auto t0 = clock->steady_now();
  const auto real0 = std::chrono::steady_clock::now();
  auto r = h->get_text();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "xclip did not finish within 2000 ms");
  EXPECT_GE(clock->steady_now() - t0, std::chrono::milliseconds(2000));
  EXPECT_LT(std::chrono::steady_clock::now() - real0, std::chrono::milliseconds(1500)) << "the clock was injected";
  EXPECT_FALSE(running_with(marker)) << "killed and reaped";

  // A writer that never reads its input and never exits.
  auto w = h->set_text(std::string(1 << 20, 'x'));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error(), "xclip did not finish within 2000 ms");
  EXPECT_FALSE(running_with(marker));
  ::setenv("PATH", old_path.c_str(), 1);
}

TEST(ClipboardPrograms, ReadersWritersAndTheirFailures) {
  ScriptDir d;
  const fs::path store = d.dir / "store";
  const auto copy = d.script("copy", "cat > " + store.string());
  const auto paste = d.script("paste", "cat " + store.string());
  const auto empty = d.script("empty", "echo 'Error: target STRING not available' >&2; exit 1");
  const auto flood = d.script("flood", "exec head -c 16777217 /dev/zero");
  const auto bad = d.script("bad", "printf 'a\\377b'");
  auto backend = cb::program_backend({{paste.string()}, {copy.string()}, {}});
  auto h = backend->create_handle();
  ASSERT_TRUE(h->set_text("héllo; $(rm -rf /) `x`"));
  EXPECT_EQ(h->get_text(), "héllo; $(rm -rf /) `x`") << "an argument vector, never a shell";
  EXPECT_EQ(h->get_image(), std::unexpected(std::string("this clipboard program cannot read images")));

  struct Case {
    fs::path program;
    std::string error;
  } cases[] = {{empty, "empty failed (exit code: 1): Error: target STRING not available"},
               {flood, "clipboard text exceeds 16777216 bytes"},
               {d.dir / "missing", "missing: No such file or directory"}};
  for (const auto& c : cases) {
    auto r = cb::program_backend({{c.program.string()}, {}, {}})->create_handle()->get_text();
    EXPECT_EQ(r, std::unexpected(c.error)) << c.program;
  }
  EXPECT_EQ(cb::program_backend({{bad.string()}, {}, {}})->create_handle()->get_text(), "a\uFFFDb");
}

// Like the X tools: the writer exits at once and its background child holds the text only a
// moment later; a paste straight after the copy must still see the new text.
TEST(ClipboardPrograms, APasteStraightAfterACopyGetsTheNewText) {
  ScriptDir d;
  const fs::path store = d.dir / "store";
  { std::ofstream(store) << "old"; }
  const auto copy = d.script("copy", "t=$(cat; echo .); (sleep 0.2; printf %s \"${t%.}\" > " + store.string() +
                                         ".new; mv " + store.string() + ".new " + store.string() +
                                         ") >/dev/null 2>&1 & exit 0");
  const auto paste = d.script("paste", "cat " + store.string());
  auto h = cb::program_backend({{paste.string()}, {copy.string()}, {}})->create_handle();
  ASSERT_TRUE(h->set_text("new\ntext\n"));
  EXPECT_EQ(h->get_text(), "new\ntext\n");

  // A reader that never gives the text back (another program took the clipboard): the copy
  // still succeeds, after a bounded wait.
  const auto other = d.script("other", "echo someone else");
  auto h2 = cb::program_backend({{other.string()}, {copy.string()}, {}})->create_handle();
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(h2->set_text("mine"));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
}

// A writer that exits without reading its input: the write fails with a broken pipe, and the
// SIGPIPE it raises never reaches a host that keeps the default action (which would end it).
TEST(ClipboardPrograms, AWriterThatExitsEarlyIsAnErrorNotTheHostsEnd) {
  ScriptDir d;
  const auto early = d.script("early", "exit 0");
  const auto old = std::signal(SIGPIPE, SIG_DFL);
  auto r = cb::program_backend({{}, {early.string()}, {}})->create_handle()->set_text(std::string(1 << 20, 'x'));
  std::signal(SIGPIPE, old);
  EXPECT_EQ(r, std::unexpected(std::string("early: write: Broken pipe")));
}

TEST(ClipboardPrograms, TheTerminalWritesOneOsc52Sequence) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  auto h = cb::terminal_backend(p[1])->create_handle();
  ASSERT_TRUE(h->set_text("hé"));
  ::close(p[1]);
  char buf[64] = {};
  const auto n = ::read(p[0], buf, sizeof buf);
  ::close(p[0]);
  EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)), "\x1b]52;c;aMOp\x07");
  EXPECT_EQ(h->get_text(), std::unexpected(std::string("no clipboard available")));
}

// A terminal on a non-blocking descriptor takes a long copy in pieces. Left half written, the
// sequence stays open in the terminal, which then reads the frames drawn after it as clipboard
// data; the whole sequence must go out.
TEST(ClipboardPrograms, TheTerminalGetsTheWholeSequenceWhenItsBufferFills) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_NONBLOCK), 0);
  ASSERT_GT(::fcntl(p[1], F_SETPIPE_SZ, 4096), 0);
  const int flags = ::fcntl(p[0], F_GETFL);
  ASSERT_EQ(::fcntl(p[0], F_SETFL, flags & ~O_NONBLOCK), 0);
  std::string got;
  std::thread reader([&] {
    char buf[512];
    ssize_t n;
    while ((n = ::read(p[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
  });
  const std::string text(3 * 20000, 'x');  // "xxx" is "eHh4" in base64
  const auto r = cb::terminal_backend(p[1])->create_handle()->set_text(text);
  ::close(p[1]);
  reader.join();
  ::close(p[0]);
  EXPECT_TRUE(r) << r.error();
  std::string want = "\x1b]52;c;";
  for (int i = 0; i < 20000; ++i) want += "eHh4";
  want += "\x07";
  EXPECT_TRUE(got == want) << got.size() << " bytes of " << want.size();
}
