// Child processes: location of the programs, argument vectors, pipes, the stderr drain, reaping, SIGPIPE.
#include "media/process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include "media/transcode/decode.hpp"
#include "media/video/programs.hpp"
#include "test_support.hpp"

using namespace media;
using media::process::Command;
using media::process::Stdio;
using media_test::EnvGuard;
using media_test::TempDir;

namespace fs = std::filesystem;

namespace {

// The fixed directories come after PATH; none of them holds a program with this name.
constexpr const char* kName = "pixora-media-test-program";

}  // namespace

TEST(LocateProgram, EnvironmentOverride) {
    EnvGuard env("PIXORA_TEST_PROG", "/does/not/exist/prog");
    EXPECT_EQ(video::locate_program(kName, "PIXORA_TEST_PROG"), fs::path("/does/not/exist/prog"));
    EnvGuard empty("PIXORA_TEST_PROG", "");
    EnvGuard path("PATH", "");
    EXPECT_EQ(video::locate_program(kName, "PIXORA_TEST_PROG"), fs::path(kName));
}

TEST(LocateProgram, SearchOrder) {
    TempDir t;
    const fs::path a = t / "a", b = t / "b", c = t / "c", d = t / "d";
    for (const auto& dir : {a, b, c, d}) fs::create_directories(dir);
    media_test::write_script(b / kName, "exit 0");
    media_test::write_script(c / kName, "exit 0");
    media_test::write_file(d / (std::string(kName) + ".exe"), "x");
    fs::create_directories(a / kName);  // a directory of that name is no hit
    fs::create_symlink(t / "missing", d / "dangling");

    struct Case {
        std::string path;
        fs::path want;
    };
    const Case cases[] = {
        {a.string() + ":" + b.string() + ":" + c.string(), b / kName},  // first hit wins; the directory is skipped
        {c.string() + ":" + b.string(), c / kName},
        {d.string() + ":" + b.string(), d / kName},  // ".exe" counts, the name is returned without it
        {a.string(), fs::path(kName)},               // no hit: the bare name
        {"", fs::path(kName)},
    };
    EnvGuard env("PIXORA_TEST_PROG", nullptr);
    for (const auto& cs : cases) {
        EnvGuard p("PATH", cs.path.c_str());
        EXPECT_EQ(video::locate_program(kName, "PIXORA_TEST_PROG"), cs.want) << cs.path;
    }
    // A dangling link is no hit.
    EnvGuard p("PATH", d.string().c_str());
    EXPECT_EQ(video::locate_program("dangling", "PIXORA_TEST_PROG"), fs::path("dangling"));
}

TEST(LocateProgram, UnsetPathSearchesTheFixedDirectories) {
    EnvGuard env("PIXORA_TEST_PROG", nullptr);
    EnvGuard path("PATH", nullptr);
    // /usr/bin/env exists on every Debian machine, and /usr/bin is one of the fixed directories.
    EXPECT_EQ(video::locate_program("env", "PIXORA_TEST_PROG"), fs::path("/usr/bin/env"));
    EXPECT_EQ(video::locate_program(kName, "PIXORA_TEST_PROG"), fs::path(kName));
}

TEST(Command, ArgumentsArePassedVerbatim) {
    TempDir t;
    const fs::path script = t / "args";
    media_test::write_script(script, R"(for a in "$@"; do printf '[%s]' "$a"; done)");
    auto out = Command(script)
                   .args({"a b", "$(touch pwned)", ";", "*", "'q'"})
                   .output();
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->status.success());
    EXPECT_EQ(std::string(out->out.begin(), out->out.end()), "[a b][$(touch pwned)][;][*]['q']");
    EXPECT_FALSE(fs::exists("pwned"));
}

TEST(Command, MissingProgramIsAStartError) {
    auto r = Command("/does/not/exist/ffmpeg").output();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), std::errc::no_such_file_or_directory);
    auto bare = Command("pixora-no-such-program-anywhere").spawn();
    ASSERT_FALSE(bare);
    EXPECT_EQ(bare.error(), std::errc::no_such_file_or_directory);
}

TEST(Command, ExitStatusesAreDescribed) {
    const process::ExitStatus three{true, 3, 0}, high{true, int(0x80000001u), 0}, killed{false, 0, 9};
    EXPECT_EQ(three.describe(), "exit code: 3");
    EXPECT_EQ(high.describe(), "exit code: 0x80000001");
    EXPECT_EQ(killed.describe(), "signal: 9 (SIGKILL)");
    auto st = Command("/bin/sh").args({"-c", "exit 7"}).status();
    ASSERT_TRUE(st);
    EXPECT_EQ(st->describe(), "exit code: 7");
}

TEST(Command, OutputReadsBothPipesTogether) {
    // The child fills stderr far beyond a pipe's buffer before writing stdout: reading only stdout
    // first would deadlock.
    auto out = Command("/bin/sh")
                   .args({"-c", "head -c 3000000 /dev/zero >&2; head -c 2000000 /dev/zero; echo done >&2"})
                   .output();
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->status.success());
    EXPECT_EQ(out->err.size(), 3000005u);
    EXPECT_EQ(out->out.size(), 2000000u);
}

TEST(Command, CapturedOutputIsCapped) {
    auto child = Command("/bin/sh")
                     .args({"-c", "head -c 300000 /dev/zero; head -c 5000 /dev/zero >&2"})
                     .stdout_to(Stdio::Piped)
                     .stderr_to(Stdio::Piped)
                     .spawn();
    ASSERT_TRUE(child);
    auto out = child->wait_with_output(4096);
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->status.success());  // read to the end, past the cap
    EXPECT_EQ(out->out.size(), 4096u);
    EXPECT_EQ(out->err.size(), 4096u);
}

TEST(StderrDrain, KeepsTheFirst64KiBAndLetsTheChildFinish) {
    struct Case {
        const char* script;
        std::size_t want;
    };
    const Case cases[] = {
        {"head -c 200000 /dev/zero | tr '\\0' 'e' >&2; echo finished", 65536},
        {"echo finished", 0},
        {"printf abc >&2; echo finished", 3},
    };
    for (const auto& c : cases) {
        auto child = Command("/bin/sh")
                         .args({"-c", c.script})
                         .stdout_to(Stdio::Piped)
                         .stderr_to(Stdio::Piped)
                         .spawn();
        ASSERT_TRUE(child);
        auto drain = transcode::decode::spawn_stderr_drain(std::move(child->stderr_pipe()));
        ASSERT_TRUE(drain);
        std::vector<std::uint8_t> out(64);
        auto n = process::read_full(child->stdout_pipe().get(), out);
        auto st = child->wait();
        ASSERT_TRUE(st);
        EXPECT_TRUE(st->success());  // it ran to completion: the drain read past its cap
        EXPECT_EQ(std::string(out.begin(), out.begin() + std::ptrdiff_t(*n)), "finished\n");
        auto bytes = drain->join();
        EXPECT_EQ(bytes.size(), c.want) << c.script;
        if (c.want == 65536) {
            EXPECT_EQ(bytes.back(), 'e');
        }
    }
}

TEST(Children, NoZombieIsLeftBehind) {
    pid_t pids[3];
    {
        // Dropped without waiting while still running.
        auto running = Command("/bin/sh").args({"-c", "exec sleep 30"}).spawn();
        ASSERT_TRUE(running);
        pids[0] = running->pid();
    }
    {
        // Dropped after it has exited but before being waited for (a zombie until reaped).
        auto quick = Command("/bin/sh").args({"-c", "exit 0"}).stdout_to(Stdio::Piped).spawn();
        ASSERT_TRUE(quick);
        pids[1] = quick->pid();
        std::vector<std::uint8_t> sink(1);
        (void)process::read_full(quick->stdout_pipe().get(), sink);  // EOF: it has exited
    }
    {
        auto waited = Command("/bin/sh").args({"-c", "exit 3"}).spawn();
        ASSERT_TRUE(waited);
        pids[2] = waited->pid();
        ASSERT_TRUE(waited->wait());
    }
    for (pid_t p : pids) EXPECT_FALSE(media_test::is_our_child(p)) << p;
    EXPECT_EQ(media_test::zombie_children(), 0);
}

TEST(Children, SigpipeIsHarmless) {
    // Default disposition: an unguarded write to a closed pipe would kill the test process.
    struct sigaction old {};
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &dfl, &old);

    auto child = Command("/bin/sh").args({"-c", "exit 0"}).stdin_to(Stdio::Piped).spawn();
    ASSERT_TRUE(child);
    std::vector<std::uint8_t> big(1 << 20, 1);
    std::expected<void, std::error_code> w;
    // Write until the reader is gone; the first writes may land in the pipe buffer.
    for (int i = 0; i < 50 && (w = process::write_all(child->stdin_pipe().get(), big)); ++i) {
    }
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error(), std::errc::broken_pipe);
    sigset_t pending;
    sigpending(&pending);
    EXPECT_FALSE(sigismember(&pending, SIGPIPE));
    ASSERT_TRUE(child->wait());
    sigaction(SIGPIPE, &old, nullptr);
}

TEST(Children, ChildrenStartWithDefaultSignals) {
    // Even when this process ignores SIGPIPE, a child gets the default disposition back.
    struct sigaction old {};
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ign, &old);
    auto out = Command("/bin/sh").args({"-c", "grep SigIgn /proc/self/status"}).output();
    sigaction(SIGPIPE, &old, nullptr);
    ASSERT_TRUE(out);
    std::string text(out->out.begin(), out->out.end());
    const unsigned long mask = std::stoul(text.substr(text.find(':') + 1), nullptr, 16);
    EXPECT_EQ(mask & (1ul << (SIGPIPE - 1)), 0ul) << text;
}

TEST(PathArg, RelativePathsCannotLookLikeOptions) {
    EXPECT_EQ(process::path_arg("/abs/-x.mp4"), "/abs/-x.mp4");
    EXPECT_EQ(process::path_arg("-y"), "./-y");
    EXPECT_EQ(process::path_arg("http:foo"), "./http:foo");
}

TEST(LossyUtf8, ReplacesAndTrims) {
    struct Case {
        std::vector<std::uint8_t> in;
        std::string want;
    };
    const Case cases[] = {
        {{' ', '\n', 'o', 'k', '\t', ' '}, "ok"},
        {{'a', 0xff, 'b'}, "a\xEF\xBF\xBD" "b"},
        {{0xE2, 0x82, 0xAC}, "\xE2\x82\xAC"},
        {{0xE2, 0x82, 'x'}, "\xEF\xBF\xBDx"},  // a broken sequence is one replacement
        {{0xED, 0xA0, 0x80}, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogates are invalid
        {{}, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(process::lossy_trimmed(c.in), c.want);
}
