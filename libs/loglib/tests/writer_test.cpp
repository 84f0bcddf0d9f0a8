// The writer: single-file and directory modes, rotation, days and clean-up,
// driven message by message with a manual clock (the process runs in UTC).

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/clock.hpp"
#include "log_internal.hpp"
#include "loglib/loglib.hpp"
#include "test_util.hpp"

LOGLIB_MODULE("pixoraserver::server")

namespace {

namespace fs = std::filesystem;
using loglib_test::read_file;
using loglib_test::TempDir;
using loglib_test::write_file;
using namespace std::chrono_literals;

// 2023-11-14 22:13:20 UTC.
constexpr long long kStart = 1'700'000'000;

std::shared_ptr<common::ManualClock> clock_at(long long unix_seconds) {
    return std::make_shared<common::ManualClock>(std::chrono::system_clock::time_point{std::chrono::seconds{unix_seconds}});
}

loglib::LogConfig config(std::uint64_t max_file, std::uint64_t retention_days = 1000,
                         std::uint64_t max_total = 1'000'000'000) {
    loglib::LogConfig c;
    c.max_file_bytes = max_file;
    c.retention_days = retention_days;
    c.max_total_bytes = max_total;
    return c;
}

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// Sends a flush request and tells whether it was acknowledged.
bool flush_acknowledged(loglib::LogWriter& w) {
    auto reply = common::make_channel<bool>();
    w.handle(loglib::FlushAck(reply));
    return reply->try_recv().value_or(false);
}

TEST(LoglibSingleFile, EachLineAfterTheFirstRotatesWithLimitZero) {
    TempDir dir;
    loglib_test::FdFile err;
    const std::string path = dir.str() + "/nested/deeper/app.jsonl";
    {
        loglib::LogWriter w(config(0).with_file(path), clock_at(kStart), err.fd());
        w.handle(std::string("one"));
        w.handle(std::string("two"));
        w.handle(std::string("three"));
    }
    EXPECT_EQ(read_file(path), "three\n");
    EXPECT_EQ(read_file(path + ".old"), "two\n");  // each rotation replaces the earlier .old
    EXPECT_EQ(err.text(), "");
}

TEST(LoglibSingleFile, RotatesOnlyWhenTheCountExceedsTheLimitBeforeTheLine) {
    TempDir dir;
    loglib_test::FdFile err;
    const std::string path = dir.str() + "/app.jsonl";
    loglib::LogWriter w(config(6).with_file(path), clock_at(kStart), err.fd());
    w.handle(std::string("ab"));     // 3 bytes
    w.handle(std::string("cd"));     // 6: equal to the limit, no rotation yet
    EXPECT_EQ(w.byte_count(), 6u);
    w.handle(std::string("efghij"));  // 6 > 6? no: written, the file goes past the limit by one line
    EXPECT_EQ(w.byte_count(), 13u);
    w.handle(std::string("k"));  // 13 > 6: rotated first
    w.finish();
    EXPECT_EQ(read_file(path + ".old"), "ab\ncd\nefghij\n");
    EXPECT_EQ(read_file(path), "k\n");
}

TEST(LoglibSingleFile, ExistingFileOverTheLimitIsRotatedBeforeTheFirstNewLine) {
    TempDir dir;
    const std::string path = dir.str() + "/app.jsonl";
    write_file(path, "0123456789\n");
    loglib_test::FdFile err;
    loglib::LogWriter w(config(5).with_file(path), clock_at(kStart), err.fd());
    EXPECT_EQ(w.byte_count(), 11u);
    w.handle(std::string("new"));
    w.finish();
    EXPECT_EQ(read_file(path + ".old"), "0123456789\n");
    EXPECT_EQ(read_file(path), "new\n");
}

TEST(LoglibSingleFile, UnopenableFileFallsBackToStandardErrorAndStillAcknowledgesFlushes) {
    TempDir dir;
    loglib_test::FdFile err;
    // A directory stands where the file should be.
    const std::string path = dir.str() + "/taken";
    fs::create_directory(path);
    loglib::LogWriter w(config(100).with_file(path), clock_at(kStart), err.fd());
    w.handle(std::string("echoed"));
    EXPECT_TRUE(flush_acknowledged(w));
    w.finish();
    EXPECT_EQ(err.text(), "failed to open log file " + path + ": Is a directory\necho" "ed\n");
}

TEST(LoglibSingleFile, ParentThatCannotBeCreatedIsReported) {
    TempDir dir;
    loglib_test::FdFile err;
    write_file(dir.path() / "plain", "x");
    const std::string parent = dir.str() + "/plain/sub";
    loglib::LogWriter w(config(100).with_file(parent + "/app.jsonl"), clock_at(kStart), err.fd());
    w.handle(std::string("line"));
    w.finish();
    EXPECT_EQ(err.text(), "failed to create log directory " + parent + ": Not a directory\n" +
                              "failed to open log file " + parent + "/app.jsonl: Not a directory\nline\n");
}

TEST(LoglibSingleFile, AFailedWriteIsReportedAndNotCounted) {
    loglib_test::FdFile err;
    // Every write to /dev/full fails; a line of 1024 bytes or more is written
    // at once instead of waiting in the buffer. (No rotation: the limit is never reached.)
    loglib::LogWriter w(config(UINT64_MAX).with_file("/dev/full"), clock_at(kStart), err.fd());
    w.handle(std::string(2000, 'x'));
    EXPECT_EQ(w.byte_count(), 0u);
    EXPECT_EQ(err.text(), "failed to write to log file.\n");
}

// A file that stops taking bytes for a while (a full disk, here the file size limit): a
// line cut off by the failure must not run into the next line once writes succeed again.
TEST(LoglibSingleFile, AWriteThatFailsMidwayNeverJoinsTwoLines) {
    struct Case {
        const char* what;
        std::uint64_t limit;               // the file's size limit while the lines below go in
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        // Written straight to the file, cut after 100 bytes.
        {"long line cut short", 100, {std::string(2000, 'a')}},
        // The line fills the buffer exactly; its line feed needs a write-out that fails.
        {"line feed after a full buffer", 0, {std::string(10, 'b'), std::string(1013, 'c')}},
    };
    struct sigaction ignore {}, old_action {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &old_action), 0);  // writes past the limit fail with EFBIG
    rlimit old_limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string path = dir.str() + "/app.jsonl";
        loglib_test::FdFile err;
        loglib::LogWriter w(config(UINT64_MAX).with_file(path), clock_at(kStart), err.fd());
        rlimit low = old_limit;
        low.rlim_cur = c.limit;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &low), 0);
        for (const auto& line : c.lines) w.handle(line);
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old_limit), 0);
        w.handle(std::string("after"));
        w.finish();
        std::vector<std::string> sent = c.lines;
        sent.push_back("after");
        const std::string text = read_file(path);
        EXPECT_TRUE(text.empty() || text.back() == '\n');
        for (const auto& line : loglib_test::split_lines(text))
            EXPECT_TRUE(std::find(sent.begin(), sent.end(), line) != sent.end())
                << line.size() << " bytes: " << line.substr(0, 40);
    }
    ::sigaction(SIGXFSZ, &old_action, nullptr);
}

TEST(LoglibDirectoryMode, UnopenableDayFileEchoesUntilTheNextDayOpens) {
    TempDir dir;
    loglib_test::FdFile err;
    auto clock = clock_at(kStart);
    const std::string today = dir.str() + "/loglib_tests-logs-2023-11-14.jsonl";
    std::filesystem::create_directories(today);  // a directory in the file's place
    loglib::LogWriter w(config(1000).with_dir(dir.str()), clock, err.fd());
    w.handle(std::string("to stderr"));
    clock->advance(std::chrono::hours(2));  // past midnight
    w.handle(std::string("to the file"));
    w.finish();
    EXPECT_EQ(err.text(), "failed to open log file " + today + ": Is a directory\nto stderr\n");
    EXPECT_EQ(read_file(dir.path() / "loglib_tests-logs-2023-11-15.jsonl"), "to the file\n");
}

TEST(LoglibBuffering, LinesWaitInTheBufferUntilFullFlushedOrFinished) {
    TempDir dir;
    const std::string path = dir.str() + "/app.jsonl";
    loglib::LogWriter w(config(1'000'000).with_file(path), clock_at(kStart), 2);
    w.handle(std::string("short"));
    EXPECT_EQ(read_file(path), "");  // no write per line
    EXPECT_TRUE(flush_acknowledged(w));
    EXPECT_EQ(read_file(path), "short\n");

    // Fill the 1024-byte buffer: the piece that does not fit writes it out.
    const std::string hundred(99, 'a');
    for (int i = 0; i < 10; ++i) w.handle(hundred);  // 1000 bytes buffered
    EXPECT_EQ(read_file(path).size(), 6u);
    w.handle(std::string(30, 'b'));  // 30 bytes do not fit: the 1000 go out first
    EXPECT_EQ(read_file(path).size(), 1006u);

    // A piece of 1024 bytes or more goes straight to the file, after the buffer.
    const std::string big(2000, 'c');
    w.handle(big);
    std::string expected = "short\n";
    for (int i = 0; i < 10; ++i) expected += hundred + "\n";
    expected += std::string(30, 'b') + "\n" + big;  // its line feed waits in the buffer
    EXPECT_EQ(read_file(path), expected);
    w.finish();
    EXPECT_EQ(read_file(path).size(), 6u + 1000 + 31 + 2001);
}

TEST(LoglibDirectoryMode, DailyNameAndRotationWithinTheDayNeverReplacesAFile) {
    TempDir dir;
    loglib_test::FdFile err;
    auto clock = clock_at(kStart);
    loglib::LogWriter w(config(10).with_dir(dir.str()), clock, err.fd());
    const std::string day = dir.str() + "/loglib_tests-logs-2023-11-14";
    EXPECT_EQ(w.current_path(), day + ".jsonl");
    w.handle(std::string("first-line"));   // 11 bytes
    w.handle(std::string("second-one"));   // rotated before: -T22-13-20
    w.handle(std::string("third-line"));   // rotated again within the same second
    clock->advance(1s);
    w.handle(std::string("fourth-one"));  // a new second: -T22-13-21
    w.finish();
    EXPECT_EQ(read_file(day + "-T22-13-20.jsonl"), "first-line\n");
    EXPECT_EQ(read_file(day + "-T22-13-20-1.jsonl"), "second-one\n");
    EXPECT_EQ(read_file(day + "-T22-13-21.jsonl"), "third-line\n");
    EXPECT_EQ(read_file(day + ".jsonl"), "fourth-one\n");
    EXPECT_EQ(names_in(dir.path()).size(), 4u);
    EXPECT_EQ(err.text(), "");
}

TEST(LoglibDirectoryMode, CountEqualToTheLimitDoesNotRotate) {
    TempDir dir;
    loglib::LogWriter w(config(8).with_dir(dir.str()), clock_at(kStart), 2);
    w.handle(std::string("abc"));
    w.handle(std::string("def"));  // count 8 = limit
    w.handle(std::string("ghi"));  // still the same file
    w.finish();
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"loglib_tests-logs-2023-11-14.jsonl"});
}

TEST(LoglibDirectoryMode, MidnightStartsTheNewDaysFileAndCleansUp) {
    TempDir dir;
    loglib_test::FdFile err;
    // 2023-11-14 23:59:59 UTC.
    const long long before_midnight = 1'700'006'399;
    auto clock = clock_at(before_midnight);
    loglib::LogWriter w(config(1, 7).with_dir(dir.str()), clock, err.fd());
    w.handle(std::string("late"));
    // A file from two weeks ago appears while the writer runs; the change of
    // day cleans it up.
    const fs::path stale = dir.path() / "loglib_tests-logs-2023-10-31.jsonl";
    write_file(stale, "old\n");
    loglib_test::set_mtime(stale, before_midnight - 14 * 86400);
    clock->advance(2s);
    w.handle(std::string("early"));  // over the size limit, but a new day is never rotated
    w.handle(std::string("later"));  // now rotated within the new day
    w.finish();
    EXPECT_EQ(read_file(dir.path() / "loglib_tests-logs-2023-11-14.jsonl"), "late\n");
    EXPECT_EQ(read_file(dir.path() / "loglib_tests-logs-2023-11-15-T00-00-01.jsonl"), "early\n");
    EXPECT_EQ(read_file(dir.path() / "loglib_tests-logs-2023-11-15.jsonl"), "later\n");
    EXPECT_FALSE(fs::exists(stale));
}

TEST(LoglibDirectoryMode, StartCleansUpAndRotationCleansUpBySize) {
    TempDir dir;
    const fs::path older = dir.path() / "x-logs-2023-11-10.jsonl";
    write_file(older, std::string(100, 'o'));
    loglib_test::set_mtime(older, kStart - 4 * 86400);
    // Retention 3 days: the older file goes at start.
    auto clock = clock_at(kStart);
    loglib::LogWriter w(config(5, 3, 12).with_dir(dir.str()), clock, 2);
    EXPECT_FALSE(fs::exists(older));
    w.handle(std::string("aaaaaa"));  // 7 bytes
    clock->advance(1s);
    w.handle(std::string("bbbbbb"));  // rotation, then clean-up: 7 + 0 <= 12 keeps both
    clock->advance(1s);
    w.handle(std::string("cccccc"));  // rotation: 7 + 7 > 12 deletes the oldest
    w.finish();
    auto names = names_in(dir.path());
    EXPECT_EQ(names, (std::vector<std::string>{"loglib_tests-logs-2023-11-14-T22-13-22.jsonl",
                                               "loglib_tests-logs-2023-11-14.jsonl"}))
        << names.size();
}

TEST(LoglibCleanup, AgeAndTotalSizeAndWhichFilesCount) {
    TempDir dir;
    loglib_test::FdFile err;
    auto clock = clock_at(kStart);
    struct File {
        const char* name;
        std::size_t size;
        long long mtime;
        bool stays;
    };
    const File files[] = {
        {"a-logs-1.jsonl", 10, kStart - 3 * 86400 - 1, false},  // older than 3 days
        {"a-logs-2.jsonl", 10, kStart - 3 * 86400, true},       // exactly 3 days: kept
        {"app.jsonl.1", 10, kStart - 5 * 86400, false},         // ".jsonl." counts
        {"app.jsonl", 10, kStart - 5 * 86400, true},            // no "-logs-"
        {"notes.txt", 10, kStart - 5 * 86400, true},
        {"a-logs-3.jsonl.gz", 10, kStart - 5 * 86400, false},
        {"\xff-logs-4.jsonl", 10, kStart - 5 * 86400, true},    // not valid UTF-8
    };
    for (const auto& f : files) {
        write_file(dir.path() / f.name, std::string(f.size, 'x'));
        loglib_test::set_mtime(dir.path() / f.name, f.mtime);
    }
    fs::create_directory(dir.path() / "d-logs-5.jsonl");  // not a regular file
    loglib::cleanup_old_logs(dir.str(), 3, 1'000'000, *clock, err.fd());
    for (const auto& f : files) EXPECT_EQ(fs::exists(dir.path() / f.name), f.stays) << f.name;
    EXPECT_TRUE(fs::exists(dir.path() / "d-logs-5.jsonl"));
    EXPECT_EQ(err.text(), "");
}

TEST(LoglibCleanup, TotalSizeDeletesOldestFirst) {
    TempDir dir;
    auto clock = clock_at(kStart);
    write_file(dir.path() / "p-logs-1.jsonl", std::string(400, 'x'));
    write_file(dir.path() / "p-logs-2.jsonl", std::string(300, 'x'));
    write_file(dir.path() / "p-logs-3.jsonl", std::string(200, 'x'));
    loglib_test::set_mtime(dir.path() / "p-logs-1.jsonl", kStart - 30);
    loglib_test::set_mtime(dir.path() / "p-logs-2.jsonl", kStart - 20);
    loglib_test::set_mtime(dir.path() / "p-logs-3.jsonl", kStart - 10);
    loglib::cleanup_old_logs(dir.str(), 10, 500, *clock, 2);
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"p-logs-2.jsonl", "p-logs-3.jsonl"}));
    // The newest goes too once nothing else is left to delete.
    loglib::cleanup_old_logs(dir.str(), 10, 100, *clock, 2);
    EXPECT_TRUE(names_in(dir.path()).empty());
}

TEST(LoglibCleanup, RetentionZeroDeletesEverythingModifiedBeforeNowAndHugeRetentionNothing) {
    TempDir dir;
    auto clock = clock_at(kStart);
    write_file(dir.path() / "p-logs-old.jsonl", "x");
    write_file(dir.path() / "p-logs-now.jsonl", "x");
    loglib_test::set_mtime(dir.path() / "p-logs-old.jsonl", kStart - 1);
    loglib_test::set_mtime(dir.path() / "p-logs-now.jsonl", kStart);
    loglib::cleanup_old_logs(dir.str(), UINT64_MAX, 1'000'000, *clock, 2);
    EXPECT_EQ(names_in(dir.path()).size(), 2u);
    loglib::cleanup_old_logs(dir.str(), 0, 1'000'000, *clock, 2);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"p-logs-now.jsonl"});
    loglib::cleanup_old_logs(dir.str() + "/missing", 0, 0, *clock, 2);  // nothing to list: no error
}

TEST(LoglibDailyPath, CreatesTheDirectoryAndNamesTheFileAfterTheProgramAndLocalDate) {
    TempDir dir;
    EXPECT_EQ(loglib::program_name(), "loglib_tests");
    const std::string logs = dir.str() + "/a/b";
    EXPECT_EQ(loglib::daily_log_path(logs, *clock_at(kStart)), logs + "/loglib_tests-logs-2023-11-14.jsonl");
    EXPECT_TRUE(fs::is_directory(logs));
}

TEST(LoglibWriterLoop, FlushWaitsForEverythingSentBeforeIt) {
    TempDir dir;
    const std::string path = dir.str() + "/app.jsonl";
    auto channel = common::make_channel<loglib::WriterMessage>();
    std::thread writer([&] { loglib::log_writer_loop(channel, config(1'000'000).with_file(path), clock_at(kStart)); });
    for (int i = 0; i < 1000; ++i) channel->send(loglib::WriterMessage(std::string("line ") + std::to_string(i)));
    auto reply = common::make_channel<bool>();
    channel->send(loglib::WriterMessage(loglib::FlushAck(reply)));
    reply->recv();
    auto lines = loglib_test::split_lines(read_file(path));
    ASSERT_EQ(lines.size(), 1000u);
    EXPECT_EQ(lines.front(), "line 0");
    EXPECT_EQ(lines.back(), "line 999");
    channel->send(loglib::WriterMessage(std::string("tail")));
    channel->close();
    writer.join();  // the last lines are written out when the channel ends
    EXPECT_TRUE(read_file(path).ends_with("line 999\ntail\n"));
}

// Lines sent from several threads at once reach the file byte for byte, each
// thread's in the order it sent them, whatever the batches they travelled in:
// empty lines, line feeds inside a line, lines longer than a batch, and a
// flush in the middle.
TEST(LoglibWriterLoop, LinesFromManyThreadsKeepTheirBytesAndEachThreadsOrder) {
    TempDir dir;
    const std::string path = dir.str() + "/app.jsonl";
    loglib_test::FdFile err;
    loglib::LineSink sink;
    std::thread writer([&, receiver = sink.channel] {
        loglib::log_writer_loop(receiver, config(UINT64_MAX).with_file(path), clock_at(kStart));
    });
    constexpr int kThreads = 4;
    constexpr int kLines = 3000;
    auto line_of = [](int t, int i) {
        std::string line = "t" + std::to_string(t) + " #" + std::to_string(i);
        switch (i % 500) {
            case 7: return std::string();  // an empty line
            case 8: return line + " with\na line feed";
            case 9: return line + " " + std::string(loglib::LineBatch::kBytes + 100, 'x');  // longer than a batch
            default: return line + std::string(static_cast<std::size_t>(i % 97), '.');
        }
    };
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t) {
        senders.emplace_back([&, t] {
            for (int i = 0; i < kLines; ++i) {
                loglib::detail::emit_line_to(&sink, line_of(t, i), err.fd());
                if (t == 0 && i == kLines / 2) {
                    auto reply = common::make_channel<bool>();
                    sink.channel->send(loglib::WriterMessage(loglib::FlushAck(reply)));
                    reply->recv();
                    // Everything this thread sent before the flush is in the file.
                    const std::string text = read_file(path);
                    EXPECT_NE(text.find(line_of(0, i) + "\n"), std::string::npos);
                }
            }
        });
    }
    for (auto& th : senders) th.join();
    sink.close();
    writer.join();
    EXPECT_EQ(err.text(), "");

    // Split the file back into the lines sent: each thread's lines, in its order,
    // interleaved with the others'. Every other line names its thread; an empty line
    // could be any thread's, so it is held until a thread whose next line is empty
    // takes it (claiming it for the first such thread seen could steal another's).
    const std::string text = read_file(path);
    std::size_t expected_bytes = 0;
    std::vector<int> next(kThreads, 0);
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kLines; ++i) expected_bytes += line_of(t, i).size() + 1;
    ASSERT_EQ(text.size(), expected_bytes);
    int empties_held = 0;
    auto take_empties = [&](int t) {
        while (next[t] < kLines && line_of(t, next[t]).empty() && empties_held > 0) {
            --empties_held;
            ++next[t];
        }
    };
    std::size_t at = 0;
    while (at < text.size()) {
        if (text[at] == '\n') {
            ++empties_held;
            ++at;
            continue;
        }
        ASSERT_EQ(text[at], 't') << "unexpected text at byte " << at << ": " << text.substr(at, 60);
        const int t = text[at + 1] - '0';
        ASSERT_TRUE(t >= 0 && t < kThreads) << "unexpected text at byte " << at << ": " << text.substr(at, 60);
        take_empties(t);
        ASSERT_LT(next[t], kLines) << "thread " << t << " wrote more lines than it sent";
        const std::string want = line_of(t, next[t]) + "\n";
        ASSERT_EQ(text.compare(at, want.size(), want), 0)
            << "thread " << t << " line " << next[t] << " expected at byte " << at << ": " << text.substr(at, 60);
        at += want.size();
        ++next[t];
    }
    for (int t = 0; t < kThreads; ++t) take_empties(t);
    EXPECT_EQ(empties_held, 0);
    EXPECT_EQ(next, std::vector<int>(kThreads, kLines));
}

TEST(LoglibFlush, BeforeInitReturnsAtOnce) {
    ASSERT_EQ(loglib::line_channel(), nullptr);
    loglib::flush();
}

bool has_thread_named(std::string_view name) {
    for (const auto& e : fs::directory_iterator("/proc/self/task")) {
        std::string comm = read_file(e.path() / "comm");
        if (!comm.empty() && comm.back() == '\n') comm.pop_back();
        if (comm == name) return true;
    }
    return false;
}

// init fills a process-wide once-cell: each case runs in a fresh child.
TEST(LoglibInitDeathTest, WriterThreadWritesTheDaysFileAndASecondInitIsRefused) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TempDir dir;
    EXPECT_EXIT(
        {
            std::string problems;
            auto ok = loglib::init(config(1'000'000).with_dir(dir.str()));
            if (!ok) problems += "init failed: " + ok.error().message() + "; ";
            if (!has_thread_named("loglib-writer")) problems += "no loglib-writer thread; ";
            LOGLIB_INFO("server started", LOGLIB_KV("port", 8080));
            std::thread([] { LOGLIB_WARN("from a thread"); }).join();
            LOGLIB_PERF_SPAN(loglib::LogLevel::info, "startup");
            loglib::flush();
            auto lines = loglib_test::split_lines(read_file(loglib::daily_log_path(dir.str())));
            if (lines.size() != 2 || lines[0].find(R"("message":"server started","payload":{"port":8080}})") ==
                                         std::string::npos)
                problems += "unexpected file contents; ";
            auto again = loglib::init(config(1).with_file(dir.str() + "/other.jsonl"));
            if (again || again.error().message() != "logger already initialized") problems += "second init; ";
            if (!problems.empty()) {
                std::fprintf(stderr, "%s\n", problems.c_str());
                std::exit(1);
            }
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(LoglibInitDeathTest, ConcurrentInitsLetExactlyOneWin) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TempDir dir;
    EXPECT_EXIT(
        {
            std::atomic<int> wins{0};
            std::atomic<int> refusals{0};
            std::vector<std::thread> threads;
            for (int i = 0; i < 8; ++i) {
                threads.emplace_back([&] {
                    auto r = loglib::init(config(1'000'000).with_dir(dir.str()));
                    if (r) {
                        ++wins;
                    } else if (r.error().kind() == loglib::InitError::Kind::AlreadyInitialized ||
                               r.error().kind() == loglib::InitError::Kind::SetGlobalSender) {
                        ++refusals;
                    }
                });
            }
            for (auto& t : threads) t.join();
            loglib::flush();
            std::exit(wins == 1 && refusals == 7 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(LoglibInitDeathTest, SingleFileModeAnnouncesItsPath) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TempDir dir;
    const std::string path = dir.str() + "/single.jsonl";
    EXPECT_EXIT(
        {
            if (!loglib::init(config(1'000'000).with_file(path))) std::exit(2);
            LOGLIB_ERROR("to the file");
            loglib::flush();
            std::exit(read_file(path).find("to the file") != std::string::npos ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "^initialized logger to use .*/single.jsonl\n$");
}

}  // namespace
