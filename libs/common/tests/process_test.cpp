#include "common/process.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>

namespace {

std::string run_out(const common::process::Command& c) {
    auto out = c.output();
    EXPECT_TRUE(out) << (out ? "" : out.error().message());
    return out ? std::string(out->out.begin(), out->out.end()) : std::string();
}

TEST(Process, EnvironmentOverlayAndWorkingDirectory) {
    ::setenv("PIXORA_PROCESS_TEST_KEEP", "kept", 1);
    ::setenv("PIXORA_PROCESS_TEST_REPLACE", "old", 1);
    common::process::Command c("sh");
    c.arg("-c").arg("printf '%s|%s|%s' \"$PIXORA_PROCESS_TEST_KEEP\" \"$PIXORA_PROCESS_TEST_REPLACE\" \"$PIXORA_NEW\"");
    c.env("PIXORA_PROCESS_TEST_REPLACE", "new").env("PIXORA_NEW", "a=b");
    EXPECT_EQ(run_out(c), "kept|new|a=b");

    const auto dir = std::filesystem::temp_directory_path();
    common::process::Command pwd("pwd");
    pwd.current_dir(dir);
    EXPECT_EQ(run_out(pwd), std::filesystem::canonical(dir).string() + "\n");

    common::process::Command bad("pwd");
    bad.current_dir("/nonexistent/pixora-dir");
    EXPECT_FALSE(bad.spawn());
}

}  // namespace

// The non-blocking wait: nothing while the child runs, its status once it ended, reaped once.
using common::process::Command;
using common::process::Stdio;

TEST(TryWait, RunningThenEndedThenReaped) {
    auto child = Command("sh").args({"-c", "read line; exit 3"}).stdin_to(Stdio::Piped).spawn();
    ASSERT_TRUE(child);
    auto first = child->try_wait();
    ASSERT_TRUE(first);
    EXPECT_FALSE(first->has_value()) << "the child waits on its standard input";
    EXPECT_TRUE(child->running());

    child->stdin_pipe().reset();
    std::optional<common::process::ExitStatus> status;
    for (int i = 0; i < 500 && !status; ++i) {
        auto r = child->try_wait();
        ASSERT_TRUE(r);
        status = *r;
        if (!status) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->exited);
    EXPECT_EQ(status->code, 3);
    EXPECT_FALSE(child->running());
    auto again = child->try_wait();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().value(), ECHILD);
}

TEST(TryWait, KilledChildReportsSignal) {
    auto child = Command("sleep").arg("30").spawn();
    ASSERT_TRUE(child);
    child->kill();
    std::optional<common::process::ExitStatus> status;
    for (int i = 0; i < 500 && !status; ++i) {
        auto r = child->try_wait();
        ASSERT_TRUE(r);
        status = *r;
        if (!status) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(status);
    EXPECT_FALSE(status->exited);
    EXPECT_EQ(status->signal, SIGKILL);
}

namespace {

// Whether the process runs: gone, or a zombie waiting for its parent, is not running.
bool running(pid_t pid) {
    std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (!f) return false;
    char buf[512] = {};
    const std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    const std::string stat(buf, n);
    const auto paren = stat.rfind(')');
    if (paren == std::string::npos || paren + 2 >= stat.size()) return false;
    const char state = stat[paren + 2];
    return state != 'Z' && state != 'X';
}

}  // namespace

// A child ends with the process that started it, even when that process is killed outright
// (no destructor runs); a child started by a thread that has since ended lives on until then.
TEST(Process, ChildrenEndWithTheirParent) {
    int link[2];
    ASSERT_EQ(::pipe(link), 0);
    const pid_t helper = ::fork();
    ASSERT_GE(helper, 0);
    if (helper == 0) {
        ::close(link[0]);
        pid_t pids[2] = {-1, -1};
        std::thread([&] {
            auto c = Command("sleep").arg("30").spawn();
            if (c) pids[0] = c->release_pid();
        }).join();
        auto c = Command("sleep").arg("30").spawn();
        if (c) pids[1] = c->release_pid();
        (void)!::write(link[1], pids, sizeof pids);
        for (;;) ::pause();
    }
    ::close(link[1]);
    pid_t pids[2] = {-1, -1};
    auto got = common::process::read_full(link[0], std::span(reinterpret_cast<std::uint8_t*>(pids), sizeof pids));
    ::close(link[0]);
    ASSERT_TRUE(got && *got == sizeof pids);
    ASSERT_GT(pids[0], 0);
    ASSERT_GT(pids[1], 0);
    EXPECT_TRUE(running(pids[0])) << "its starting thread ended, its process did not";
    EXPECT_TRUE(running(pids[1]));

    ::kill(helper, SIGKILL);
    ASSERT_EQ(::waitpid(helper, nullptr, 0), helper);
    bool gone = false;
    for (int i = 0; i < 1000 && !gone; ++i) {
        gone = !running(pids[0]) && !running(pids[1]);
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(gone) << "the children outlived their killed parent";
    for (pid_t p : pids)
        if (running(p)) ::kill(p, SIGKILL);
}

// A deadline ends a child that runs too long, whether it holds its output pipes open or has closed
// them; a child that ends in time gives its output as without a deadline.
TEST(Deadline, OverdueChildIsKilledAndReported) {
    struct Case {
        const char* script;
        bool times_out;
    } cases[] = {
        {"sleep 30", true},
        {"exec >/dev/null 2>&1; sleep 30", true},
        {"printf done", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        for (bool use_status : {false, true}) {
            Command cmd("sh");
            cmd.args({"-c", c.script}).deadline(std::chrono::milliseconds(c.times_out ? 200 : 30000));
            if (use_status) {
                auto st = cmd.stdout_to(Stdio::Null).stderr_to(Stdio::Null).status();
                ASSERT_EQ(st.has_value(), !c.times_out);
                if (c.times_out) {
                    EXPECT_EQ(st.error(), std::make_error_code(std::errc::timed_out));
                }
                continue;
            }
            auto out = cmd.output();
            ASSERT_EQ(out.has_value(), !c.times_out);
            if (c.times_out) {
                EXPECT_EQ(out.error(), std::make_error_code(std::errc::timed_out));
            } else {
                EXPECT_TRUE(out->status.success());
                EXPECT_EQ(std::string(out->out.begin(), out->out.end()), "done");
            }
        }
    }
}

TEST(Deadline, KilledChildIsReaped) {
    auto child = Command("sleep").arg("30").stdout_to(Stdio::Piped).spawn();
    ASSERT_TRUE(child);
    const pid_t pid = child->pid();
    auto out = child->wait_with_output(common::process::kCaptureCap, std::chrono::milliseconds(100));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), std::make_error_code(std::errc::timed_out));
    EXPECT_FALSE(child->running());
    EXPECT_EQ(::kill(pid, 0), -1) << "the child is gone, not a zombie";
}

namespace {

// The pid a child script wrote to `file` once it exists (the script writes it after starting its
// own child), or -1.
pid_t wait_for_pid_file(const std::filesystem::path& file) {
    for (int i = 0; i < 1000; ++i) {
        if (std::FILE* f = std::fopen(file.c_str(), "r")) {
            long pid = -1;
            const int got = std::fscanf(f, "%ld", &pid);
            std::fclose(f);
            if (got == 1 && pid > 0) return static_cast<pid_t>(pid);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

bool ends_soon(pid_t pid) {
    for (int i = 0; i < 500; ++i) {
        if (!running(pid)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

}  // namespace

// A child's own children (a compiler driver's passes, a script's background job) end with it when
// it is killed at its deadline, on cancel or when dropped; left running they would hold its pipes
// open and go on writing files after the caller has given up.
TEST(Deadline, KillEndsTheChildsOwnChildren) {
    const auto dir = std::filesystem::temp_directory_path() / ("pixora-process-group-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto pid_file = dir / "grandchild";
    const std::string waits = "sleep 30 & echo $! > \"$1\"; wait";
    const std::string leaves = "sleep 30 & echo $! > \"$1\"";  // the grandchild alone holds stdout
    enum class How { Output, Status, Cancel, Drop };
    struct Case {
        const char* name;
        std::string script;
        How how;
    } cases[] = {
        {"output, child waits", waits, How::Output},
        {"output, child exits, grandchild holds stdout", leaves, How::Output},
        {"status, child waits", waits, How::Status},
        {"cancel", waits, How::Cancel},
        {"drop", waits, How::Drop},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(pid_file);
        Command cmd("sh");
        cmd.args({"-c", c.script, "sh", pid_file.string()}).deadline(std::chrono::milliseconds(300));
        switch (c.how) {
            case How::Output: {
                auto out = cmd.output();
                ASSERT_FALSE(out);
                EXPECT_EQ(out.error(), std::make_error_code(std::errc::timed_out));
                break;
            }
            case How::Status: {
                auto st = cmd.stdout_to(Stdio::Null).stderr_to(Stdio::Null).status();
                ASSERT_FALSE(st);
                EXPECT_EQ(st.error(), std::make_error_code(std::errc::timed_out));
                break;
            }
            case How::Cancel:
            case How::Drop: {
                auto child = cmd.stdout_to(Stdio::Piped).spawn();
                ASSERT_TRUE(child);
                ASSERT_GT(wait_for_pid_file(pid_file), 0);
                if (c.how == How::Cancel) {
                    child->kill();
                    auto st = child->wait();
                    ASSERT_TRUE(st);
                    EXPECT_EQ(st->signal, SIGKILL);
                } else {
                    child = common::process::Child();
                }
                break;
            }
        }
        const pid_t grandchild = wait_for_pid_file(pid_file);
        ASSERT_GT(grandchild, 0);
        EXPECT_TRUE(ends_soon(grandchild)) << "the child's own child outlived it";
        if (running(grandchild)) ::kill(grandchild, SIGKILL);
    }
    std::filesystem::remove_all(dir);
}

// A child gets its three standard streams and no other descriptor of ours, even one opened
// without close-on-exec (by a library, a stream class, another thread's pipe): left open in a
// long-lived child, a pipe's write end would keep its reader from ever seeing the end.
TEST(Process, ChildInheritsOnlyItsStandardStreams) {
    int p[2];
    ASSERT_EQ(::pipe(p), 0);  // deliberately without O_CLOEXEC
    const int file = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(file, 0);
    for (int fd : {p[0], p[1], file}) {
        SCOPED_TRACE(fd);
        Command c("sh");
        c.args({"-c", "if [ -e /proc/self/fd/$1 ]; then echo open; else echo closed; fi", "sh", std::to_string(fd)});
        EXPECT_EQ(run_out(c), "closed\n");
    }
    Command piped("sh");
    piped.args({"-c", "read line; echo \"$line\""}).stdin_to(Stdio::Piped).stdout_to(Stdio::Piped);
    auto child = piped.spawn();
    ASSERT_TRUE(child);
    const std::string hello = "hello\n";
    ASSERT_TRUE(common::process::write_all(child->stdin_pipe().get(),
                                           std::span(reinterpret_cast<const std::uint8_t*>(hello.data()), hello.size())));
    auto out = child->wait_with_output();
    ASSERT_TRUE(out);
    EXPECT_EQ(std::string(out->out.begin(), out->out.end()), "hello\n") << "the standard streams still reach the child";
    for (int fd : {p[0], p[1], file}) ::close(fd);
}

// What exec cannot carry whole is refused before anything runs: a NUL byte would cut an argument,
// the program or a variable short, and a name holding '=' would set another variable than the
// one named and leave the inherited one in place.
TEST(Process, TextExecCannotCarryIsRefused) {
    const std::string nul("a\0b", 3);
    struct Case {
        const char* name;
        Command cmd;
    } cases[] = {
        {"argument", Command("printf").arg(nul)},
        {"program", Command(std::string("printf\0x", 8)).arg("a")},
        {"variable value", Command("printf").arg("a").env("PIXORA_PROCESS_TEST_V", nul)},
        {"variable name with NUL", Command("printf").arg("a").env(nul, "v")},
        {"variable name with '='", Command("printf").arg("a").env("PIXORA_X=Y", "v")},
        {"empty variable name", Command("printf").arg("a").env("", "v")},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto out = c.cmd.output();
        if (out) {
            ADD_FAILURE() << "ran, printing: " << std::string(out->out.begin(), out->out.end());
            continue;
        }
        EXPECT_EQ(out.error(), std::make_error_code(std::errc::invalid_argument));
    }
}

// A memory limit is the child's alone: it runs (and what it starts runs) under it, this process
// keeps its own, and a child without one inherits ours. What passes the limit is refused.
TEST(MemoryLimit, BoundsTheChildAlone) {
    struct rlimit ours {};
    ASSERT_EQ(::getrlimit(RLIMIT_DATA, &ours), 0);
    auto data_line = [](const Command& c) {
        auto out = c.output();
        EXPECT_TRUE(out && out->status.success());
        if (!out) return std::string();
        std::string text(out->out.begin(), out->out.end());
        const auto at = text.find("Max data size");
        if (at == std::string::npos) return text;
        return text.substr(at, text.find('\n', at) - at);
    };
    auto shown = [](rlim_t v) { return v == RLIM_INFINITY ? std::string("unlimited") : std::to_string(v); };
    const auto limit = std::uint64_t{96} << 20;
    const rlim_t expected = ours.rlim_max == RLIM_INFINITY ? limit : std::min<rlim_t>(limit, ours.rlim_max);
    struct Case {
        const char* name;
        Command cmd;
        std::string soft, hard;
    } cases[] = {
        {"limited", Command("cat").arg("/proc/self/limits").memory_limit(limit), shown(expected), shown(expected)},
        {"limited, a grandchild",
         Command("sh").args({"-c", "cat /proc/self/limits"}).memory_limit(limit), shown(expected), shown(expected)},
        {"not limited", Command("cat").arg("/proc/self/limits"), shown(ours.rlim_cur), shown(ours.rlim_max)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string line = data_line(c.cmd);
        std::istringstream fields(line.substr(std::string("Max data size").size()));
        std::string soft, hard;
        fields >> soft >> hard;
        EXPECT_EQ(soft, c.soft) << line;
        EXPECT_EQ(hard, c.hard) << line;
    }
    struct rlimit after {};
    ASSERT_EQ(::getrlimit(RLIMIT_DATA, &after), 0);
    EXPECT_EQ(after.rlim_cur, ours.rlim_cur);
    EXPECT_EQ(after.rlim_max, ours.rlim_max);

    // A shell holding 64 MiB in a variable: fine without a limit, refused under 32 MiB.
    const std::string grow = "x=$(head -c 67108864 /dev/zero | tr '\\0' a); echo ${#x}";
    auto free_run = Command("sh").args({"-c", grow}).output();
    ASSERT_TRUE(free_run);
    EXPECT_TRUE(free_run->status.success());
    EXPECT_EQ(std::string(free_run->out.begin(), free_run->out.end()), "67108864\n");
    auto bounded = Command("sh").args({"-c", grow}).memory_limit(std::uint64_t{32} << 20).output();
    ASSERT_TRUE(bounded);
    EXPECT_FALSE(bounded->status.success()) << std::string(bounded->out.begin(), bounded->out.end());
    EXPECT_EQ(std::string(bounded->out.begin(), bounded->out.end()).find("67108864"), std::string::npos);
}
