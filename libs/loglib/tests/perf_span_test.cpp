// Performance spans: payload, timing through the injected clock, levels and
// exits by exception.

#include <gtest/gtest.h>

#include <stdexcept>

#include "common/clock.hpp"
#include "loglib/perf_span.hpp"
#include "test_util.hpp"

// Checks what a performance span writes: first the JSON payload on its own, then whole log lines
// produced when a span's scope ends normally, by an exception or after a move. The fixture gives
// the logger a manual clock that measured() moves forward, so elapsed times and timestamps are
// exact numbers. The last test needs other minimum levels and sets them in child processes,
// because the level is fixed once per process.
LOGLIB_MODULE("synhl::highlight")

namespace {

using loglib::LogLevel;
using namespace std::chrono_literals;

std::string payload_json(std::chrono::nanoseconds elapsed) {
    std::string out;
    loglib::write_json(out, loglib::perf_span_payload(elapsed, "top_level_node_line_ranges", "src/hl.cpp", 42));
    return out;
}

// Milliseconds keep their fraction down to the nanosecond while microseconds are cut to whole
// numbers: 999 ns gives 0.000999 and 0, and 2 s + 1 ns gives 2000.000001 and 2000000.
TEST(LoglibPerfSpan, PayloadMembersInKeyOrder) {
    struct Case {
        std::chrono::nanoseconds elapsed;
        const char* ms;
        const char* us;
    };
    const Case cases[] = {
        {1500ms, "1500.0", "1500000"},
        {999ns, "0.000999", "0"},
        {0ns, "0.0", "0"},
        {2s + 1ns, "2000.000001", "2000000"},
        {1234567us, "1234.567", "1234567"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(payload_json(c.elapsed), std::string(R"({"elapsed_ms":)") + c.ms + R"(,"elapsed_us":)" + c.us +
                                               R"(,"file":"src/hl.cpp","line":42,"rss_bytes":null,)"
                                               R"("rss_delta_bytes":null,"span":"top_level_node_line_ranges"})")
            << c.elapsed.count();
    }
}

class LoglibPerfSpanLine : public ::testing::Test {
protected:
    void SetUp() override {
        clock_ = std::make_shared<common::ManualClock>(
            std::chrono::system_clock::time_point{std::chrono::milliseconds{1765929600000}});
        loglib::set_clock(clock_);
    }
    void TearDown() override { loglib::set_clock(nullptr); }
    // Shared with the logger through set_clock, so advancing it here also moves the logger's time.
    std::shared_ptr<common::ManualClock> clock_;
};

int g_span_line = 0;

// The function's name is part of the expected log line, so renaming it breaks the test.
int measured(common::ManualClock& clock, bool fail) {
    // The span records the line its macro stands on, so the macro has to stay directly below this
    // one.
    g_span_line = __LINE__ + 1;
    LOGLIB_PERF_SPAN(LogLevel::trace, "top_level_node_line_ranges");
    clock.advance(1500ms);
    if (fail) throw std::runtime_error("parse failed");
    return 1;
}

TEST_F(LoglibPerfSpanLine, EndOfScopeWritesOneLineAlsoWhenLeftByAnException) {
    loglib_test::CaptureFd capture;
    measured(*clock_, false);
    // The throw skips the return, but unwinding still destroys the span, which writes the second
    // line.
    EXPECT_THROW(measured(*clock_, true), std::runtime_error);
    auto lines = loglib_test::split_lines(capture.text());
    ASSERT_EQ(lines.size(), 2u);
    const std::string file = __FILE__;
    // The clock moved 1.5 s inside the scope: the entry is stamped at its end.
    EXPECT_EQ(lines[0], R"({"timestamp":1765929601500,"level":"trace","thread":"main#1","module":"synhl::highlight",)"
                        R"("function":"measured","message":"perf span","payload":{"elapsed_ms":1500.0,)"
                        R"("elapsed_us":1500000,"file":")" +
                            file + R"(","line":)" + std::to_string(g_span_line) +
                            R"(,"rss_bytes":null,"rss_delta_bytes":null,"span":"top_level_node_line_ranges"}})");
    // Two runs of 1500 ms each: 1765929600000 + 3000.
    EXPECT_NE(lines[1].find(R"("timestamp":1765929603000)"), std::string::npos) << lines[1];
}

TEST_F(LoglibPerfSpanLine, MovedSpanEndsOnce) {
    loglib_test::CaptureFd capture;
    {
        // At the closing brace b is destroyed first and writes the line; a, emptied by the move,
        // must then stay silent.
        auto a = loglib::PerfSpan::start(LogLevel::info, "moved", "m", "f", "x.cpp", 1);
        auto b = std::move(a);
        EXPECT_FALSE(a.enabled());
        EXPECT_TRUE(b.enabled());
    }
    EXPECT_EQ(loglib_test::split_lines(capture.text()).size(), 1u);
}

// Whether a span logs is decided against the process's minimum level.
TEST(LoglibPerfSpanDeathTest, TraceSpanIsSilentAtDebugAndLogsAtTrace) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The inner braces end both spans before the capture is read; a span writes at its end, so
    // without them nothing would be captured yet.
    EXPECT_EXIT(
        {
            ::setenv("LOG_LEVEL", "debug", 1);
            loglib_test::CaptureFd capture;
            {
                LOGLIB_PERF_SPAN(LogLevel::trace, "quiet");
                LOGLIB_PERF_SPAN(LogLevel::debug, "heard");
            }
            auto lines = loglib_test::split_lines(capture.text());
            std::exit(lines.size() == 1 && lines[0].find(R"("span":"heard")") != std::string::npos ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(
        {
            ::setenv("LOG_LEVEL", "trace", 1);
            loglib_test::CaptureFd capture;
            { LOGLIB_PERF_SPAN(LogLevel::trace, "heard"); }
            std::exit(loglib_test::split_lines(capture.text()).size() == 1 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
