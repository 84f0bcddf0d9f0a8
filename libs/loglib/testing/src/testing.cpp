/*
 * Gives a test program its own log file and reads it back. Static initialisation sets the level
 * and registers a GoogleTest environment, whose SetUp starts the logger on a file named after the
 * process id and whose TearDown removes it. Readers call loglib::flush first, so that lines still
 * queued or buffered are in the file. A LogCapture stores just the file size at its construction
 * and later reads on from that offset.
 */
#include "loglib/testing.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <common/private_dir.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "loglib/loglib.hpp"

namespace loglib::testing {

namespace {

std::string g_log_path;

// The level is read on first use, so it is set before main; the writer starts once main runs.
class LogSetup final : public ::testing::Environment {
public:
    void SetUp() override {
        auto dir = common::private_temp_dir();
        if (!dir) return;
        g_log_path = (*dir / fmt::format("test-{}.log", ::getpid())).string();
        // The logger appends, so a file left by an earlier process with the same id would mix its
        // lines into this run.
        std::remove(g_log_path.c_str());
        loglib::LogConfig cfg;
        cfg = cfg.with_file(g_log_path);
        // 2^40 bytes, far more than a test logs, so the file is not rotated and the offsets kept
        // by LogCapture stay valid.
        cfg.max_file_bytes = 1ull << 40;
        (void)loglib::init(cfg);
    }
    void TearDown() override {
        loglib::flush();
        if (!g_log_path.empty()) std::remove(g_log_path.c_str());
    }
};

[[maybe_unused]] const bool g_registered = [] {
    ::setenv("LOG_LEVEL", "debug", 1);
    ::testing::AddGlobalTestEnvironment(new LogSetup);
    return true;
}();

std::size_t log_size() {
    loglib::flush();
    // Opening at the end makes tellg() the file size. A file that cannot be opened counts as 0.
    std::ifstream f(g_log_path, std::ios::binary | std::ios::ate);
    return f ? static_cast<std::size_t>(f.tellg()) : 0;
}

}  // namespace

std::string log_text() {
    loglib::flush();
    std::ifstream f(g_log_path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

LogCapture::LogCapture() : start_(log_size()) {}

std::vector<std::string> LogCapture::lines() const {
    loglib::flush();
    std::ifstream f(g_log_path, std::ios::binary);
    f.seekg(static_cast<std::streamoff>(start_));
    std::vector<std::string> out;
    std::string line;
    while (std::getline(f, line))
        if (!line.empty()) out.push_back(line);
    return out;
}

std::vector<std::string> LogCapture::with_message(std::string_view message) const {
    std::vector<std::string> out;
    const std::string needle = fmt::format("\"message\":\"{}\"", message);
    for (auto& l : lines())
        if (l.find(needle) != std::string::npos) out.push_back(l);
    return out;
}

}  // namespace loglib::testing
