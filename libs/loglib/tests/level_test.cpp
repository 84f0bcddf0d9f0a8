// Levels, LOG_LEVEL, thread labels and where emitted lines go.

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <thread>

#include "common/thread_name.hpp"
#include "log_internal.hpp"
#include "loglib/log.hpp"
#include "test_util.hpp"

// Checks how level names are parsed and ordered, how the minimum level taken from LOG_LEVEL
// filters events, how a thread's label is formed, and how a finished line reaches a descriptor or
// a channel. The minimum level is fixed once per process, so the tests that vary it run in a
// child, which reports through its exit code. With no writer started, events come out on
// descriptor 2, where CaptureFd collects them for split_lines. The emit_line_to tests bypass the
// macros and pass the sink and the fallback descriptor directly.
LOGLIB_MODULE("httplib::server_runtime")

namespace {

using loglib::LogLevel;

TEST(LoglibLevel, NamesAndOrder) {
    EXPECT_EQ(loglib::level_name(LogLevel::trace), "trace");
    EXPECT_EQ(loglib::level_name(LogLevel::debug), "debug");
    EXPECT_EQ(loglib::level_name(LogLevel::info), "info");
    EXPECT_EQ(loglib::level_name(LogLevel::warn), "warn");
    EXPECT_EQ(loglib::level_name(LogLevel::error), "error");
    EXPECT_LT(LogLevel::trace, LogLevel::debug);
    EXPECT_LT(LogLevel::warn, LogLevel::error);
}

TEST(LoglibLevel, ParseLowerCasesAsciiOnlyAndTrimsNothing) {
    struct Case {
        // A std::string rather than a C string, so that the last case keeps its NUL byte: five
        // bytes ending in NUL must not pass for the four of "info".
        std::string text;
        std::optional<LogLevel> level;
    };
    const Case cases[] = {
        {"trace", LogLevel::trace},
        {"DEBUG", LogLevel::debug},
        {"Info", LogLevel::info},
        {"WARN", LogLevel::warn},
        {"eRRoR", LogLevel::error},
        {" warn", std::nullopt},
        {"warn ", std::nullopt},
        {"warning", std::nullopt},
        {"", std::nullopt},
        {"3", std::nullopt},
        {"\xc4\xb0nfo", std::nullopt},  // dotted capital I is not ASCII: left alone
        {"\xe2\x84\xaa", std::nullopt},  // Kelvin sign
        {std::string("info\0", 5), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(loglib::parse_level(c.text), c.level) << c.text;
}

TEST(LoglibLevel, EnvironmentValueFallsBackToInfo) {
    struct Case {
        // Null stands for a variable that is not set, the form in which getenv reports it.
        const char* value;
        LogLevel level;
    };
    const Case cases[] = {
        {nullptr, LogLevel::info}, {"WARN", LogLevel::warn}, {"Warn", LogLevel::warn},
        {" warn", LogLevel::info}, {"warn ", LogLevel::info}, {"warnings", LogLevel::info},
        {"", LogLevel::info},      {"\xff", LogLevel::info}, {"trace", LogLevel::trace},
        {"w\xc3", LogLevel::info},
    };
    for (const auto& c : cases)
        EXPECT_EQ(loglib::level_from_env_value(c.value), c.level) << (c.value ? c.value : "(unset)");
}

// The minimum level is a process-wide once-cell: each case runs in a fresh
// child process that sets LOG_LEVEL before its first event.
TEST(LoglibLevelDeathTest, MinimumFromEnvironmentFiltersEventsButNotFieldEvaluation) {
    // The threadsafe style starts the test binary anew instead of only forking, so the child does
    // not inherit a minimum level that an earlier test already fixed.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Each macro calls count() once, filtered or not: trace 1, debug 2, info 3, warn 4, error 5
    // and the last info 6. That is why the error line carries 5 although only the warn line
    // precedes it.
    EXPECT_EXIT(
        {
            ::setenv("LOG_LEVEL", "WARN", 1);
            int evaluated = 0;
            auto count = [&] { return ++evaluated; };
            loglib_test::CaptureFd capture;
            LOGLIB_TRACE("t", LOGLIB_F(count()));
            LOGLIB_DEBUG("d", LOGLIB_F(count()));
            LOGLIB_INFO("i", LOGLIB_F(count()));
            LOGLIB_WARN("w", LOGLIB_F(count()));
            LOGLIB_ERROR("e", LOGLIB_F(count()));
            // Read once: a later change of the environment has no effect.
            ::setenv("LOG_LEVEL", "trace", 1);
            LOGLIB_INFO("after", LOGLIB_F(count()));
            auto lines = loglib_test::split_lines(capture.text());
            std::string problems;
            if (evaluated != 6) problems += "fields evaluated " + std::to_string(evaluated) + " times; ";
            if (loglib::max_level() != LogLevel::warn) problems += "minimum is not warn; ";
            if (lines.size() != 2 || lines[0].find(R"("level":"warn")") == std::string::npos ||
                lines[1].find(R"("level":"error")") == std::string::npos ||
                lines[1].find(R"("payload":{"count":5})") == std::string::npos)
                problems += "unexpected lines; ";
            if (!problems.empty()) {
                // capture.text() has already put descriptor 2 back, so this reaches the real
                // standard error and not the scratch file.
                std::fprintf(stderr, "%s\n", problems.c_str());
                std::exit(1);
            }
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(LoglibLevelDeathTest, UnsetOrInvalidUnicodeMeansInfo) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // TestProcessSetup sets LOG_LEVEL to trace in the child too, so the variable has to be removed
    // here, not just left alone. The second value needs a child of its own because this one has
    // used up its single reading.
    EXPECT_EXIT(
        {
            ::unsetenv("LOG_LEVEL");
            std::exit(loglib::max_level() == LogLevel::info && !loglib::level_enabled(LogLevel::debug) ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(
        {
            ::setenv("LOG_LEVEL", "\xff\xfe", 1);
            std::exit(loglib::max_level() == LogLevel::info ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(LoglibThreadLabel, MainThreadIsMainNumberOne) {
    // IdentitiesAreNeverReused relies on the main thread holding number 1 when it demands more
    // than 1 from each new thread.
    EXPECT_EQ(loglib::current_thread_id(), 1u);
    EXPECT_EQ(loglib::thread_label(), "main#1");
}

TEST(LoglibThreadLabel, NamedAndUnnamedThreads) {
    std::string named, unnamed, kept;
    std::uint64_t named_id = 0, unnamed_id = 0;
    std::thread([&] {
        // The name has to be set before thread_label() is first called on this thread; the second
        // thread below shows the opposite order, where the name comes too late.
        common::set_current_thread_name("worker");
        named_id = loglib::current_thread_id();
        named = loglib::thread_label();
    }).join();
    std::thread([&] {
        unnamed_id = loglib::current_thread_id();
        unnamed = loglib::thread_label();
        // The label is formed once, like the identity.
        common::set_current_thread_name("late-name");
        kept = loglib::thread_label();
    }).join();
    EXPECT_EQ(named, "worker#" + std::to_string(named_id));
    // Without a name the identity fills both halves: thread 7 would be "7#7".
    EXPECT_EQ(unnamed, std::to_string(unnamed_id) + "#" + std::to_string(unnamed_id));
    EXPECT_EQ(kept, unnamed);
}

TEST(LoglibThreadLabel, IdentitiesAreNeverReused) {
    // Kernel thread ids come back once a thread has ended; ours must not.
    std::set<std::uint64_t> seen;
    for (int i = 0; i < 64; ++i) {
        std::uint64_t id = 0;
        // Joining inside the loop ends each thread before the next starts, which lets the kernel
        // give its id out again. Threads alive together would have distinct kernel ids and prove
        // nothing.
        std::thread([&] { id = loglib::current_thread_id(); }).join();
        EXPECT_GT(id, 1u);
        EXPECT_TRUE(seen.insert(id).second) << "identity " << id << " reused";
    }
}

struct LogsAtThreadExit {
    // Runs while the thread's thread_local objects are being destroyed, so the event is logged
    // after the thread's function has returned.
    ~LogsAtThreadExit() { LOGLIB_ERROR("thread ending", LOGLIB_KV("n", 2)); }
};

TEST(LoglibThreadLabel, EventsFromLateThreadExitStillComeOutWhole) {
    loglib_test::CaptureFd capture;
    std::uint64_t id = 0;
    std::thread([&] {
        // Made before the logger's per-thread state, so destroyed after it.
        thread_local LogsAtThreadExit guard;
        (void)&guard;
        // This first use of the logger on the thread must stay below the guard: thread_local
        // objects are destroyed in reverse order of construction, and the other order would log
        // while the logger's state still exists.
        id = loglib::current_thread_id();
        LOGLIB_INFO("thread running");
    }).join();
    auto lines = loglib_test::split_lines(capture.text());
    // join() returns after the thread_local destructors have run, so the guard's line is already
    // captured.
    ASSERT_EQ(lines.size(), 2u);
    const std::string label = std::to_string(id) + "#" + std::to_string(id);
    EXPECT_NE(lines[0].find(R"("thread":")" + label + R"(")"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find(R"("thread":")" + label + R"(")"), std::string::npos) << lines[1];
    EXPECT_TRUE(lines[1].ends_with(R"("message":"thread ending","payload":{"n":2}})")) << lines[1];
}

TEST(LoglibEmitLine, WithoutWriterGoesToStandardErrorWithOneLineFeed) {
    loglib_test::FdFile err;
    loglib::detail::emit_line_to(nullptr, R"({"a":1})", err.fd());
    loglib::detail::emit_line_to(nullptr, "second", err.fd());
    // Both calls write through the same open descriptor, whose offset moves on, so the second line
    // follows the first instead of overwriting it.
    EXPECT_EQ(err.text(), "{\"a\":1}\nsecond\n");
}

TEST(LoglibEmitLine, OpenChannelReceivesTheLineAndAClosedOneReportsIt) {
    loglib_test::FdFile err;
    loglib::LineSink sink;
    loglib::detail::emit_line_to(&sink, "to the writer", err.fd());
    loglib::detail::emit_line_to(&sink, "and a second", err.fd());
    auto got = sink.channel->try_recv();
    ASSERT_TRUE(got.has_value());
    std::vector<std::string> lines;
    // get_if gives null when the message holds another alternative, hence the assertion before
    // batch is used.
    auto* batch = std::get_if<loglib::LineBatch>(&*got);
    ASSERT_NE(batch, nullptr);
    batch->for_each_line([&](std::string_view line) { lines.emplace_back(line); });
    EXPECT_EQ(lines, (std::vector<std::string>{"to the writer", "and a second"}));
    EXPECT_FALSE(sink.channel->try_recv().has_value());  // both in one batch
    sink.close();
    loglib::detail::emit_line_to(&sink, "lost line", err.fd());
    EXPECT_EQ(err.text(),
              "failed to send log message: sending on a closed channel, Original log: lost line\n");
    EXPECT_FALSE(sink.channel->try_recv().has_value());
}

}  // namespace
