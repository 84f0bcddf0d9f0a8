#include "common/process.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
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
