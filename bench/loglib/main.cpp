// Logs 1,000,000 events through loglib's writer thread and through spdlog's
// async logger to files in the private temp directory, and prints both rates.
//
//   loglib_bench [events] [threads]
//
// Both sides write one JSON-like line of similar length per event; a run is
// timed from the first event to the moment every line is in its file (loglib:
// flush; spdlog: the thread pool drained and joined).

#include <fmt/format.h>
#include <spdlog/async.h>
#include <spdlog/async_logger.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/private_dir.hpp"
#include "loglib/loglib.hpp"

LOGLIB_MODULE("bench::loglib")

namespace {

using Clock = std::chrono::steady_clock;

std::uint64_t file_size(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

template <typename F>
double run_threads(int threads, std::uint64_t events, F&& log_one) {
    const auto start = Clock::now();
    std::vector<std::thread> pool;
    const std::uint64_t per = events / static_cast<std::uint64_t>(threads);
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            for (std::uint64_t i = 0; i < per; ++i) log_one(static_cast<std::uint64_t>(t) * per + i);
        });
    }
    for (auto& th : pool) th.join();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    const std::uint64_t events = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1'000'000;
    const int threads = argc > 2 ? std::atoi(argv[2]) : 1;
    auto dir = common::private_temp_dir();
    if (!dir) {
        fmt::print(stderr, "no private temp dir: {}\n", dir.error());
        return 1;
    }
    const std::string ours_path = (*dir / fmt::format("loglib-bench-{}.jsonl", ::getpid())).string();
    const std::string ref_path = (*dir / fmt::format("spdlog-bench-{}.jsonl", ::getpid())).string();
    const std::string path_field = "/api/items/0b7e6c1a/thumb";

    // ---- loglib ----
    loglib::LogConfig config;
    config.max_file_bytes = UINT64_MAX;
    config.retention_days = 365;
    config.max_total_bytes = UINT64_MAX;
    if (auto ok = loglib::init(config.with_file(ours_path)); !ok) {
        fmt::print(stderr, "loglib init: {}\n", ok.error().message());
        return 1;
    }
    const auto ours_start = Clock::now();
    const double ours_calls_s = run_threads(threads, events, [&](std::uint64_t i) {
        LOGLIB_INFO("request served", LOGLIB_KV("status", 200), LOGLIB_KV("path", path_field), LOGLIB_KV("seq", i),
                    LOGLIB_KV("elapsed_ms", 1.25));
    });
    loglib::flush();
    const double ours_s = std::chrono::duration<double>(Clock::now() - ours_start).count();

    // ---- spdlog async ----
    double ref_s = 0;
    double ref_calls_s = 0;
    {
        auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(ref_path, true);
        auto pool = std::make_shared<spdlog::details::thread_pool>(8192, 1);
        auto logger = std::make_shared<spdlog::async_logger>("bench", sink, pool, spdlog::async_overflow_policy::block);
        logger->set_pattern(R"({"timestamp":%E%e,"level":"%l","thread":"%t",%v})");
        const auto ref_start = Clock::now();
        ref_calls_s = run_threads(threads, events, [&](std::uint64_t i) {
            logger->info(
                R"x("module":"bench::loglib","function":"operator()","message":"request served",)x"
                R"x("payload":{{"elapsed_ms":{},"path":"{}","seq":{},"status":{}}})x",
                1.25, path_field, i, 200);
        });
        logger->flush();
        logger.reset();
        pool.reset();  // drains the queue and joins the worker
        ref_s = std::chrono::duration<double>(Clock::now() - ref_start).count();
    }

    const double ours_rate = static_cast<double>(events) / ours_s;
    const double ref_rate = static_cast<double>(events) / ref_s;
    fmt::print("events: {}  producer threads: {}\n", events, threads);
    fmt::print("loglib writer thread : {:>12.0f} events/s  ({:.3f} s to disk, calls returned after {:.3f} s, {} bytes)\n",
               ours_rate, ours_s, ours_calls_s, file_size(ours_path));
    fmt::print("spdlog async logger  : {:>12.0f} events/s  ({:.3f} s to disk, calls returned after {:.3f} s, {} bytes)\n",
               ref_rate, ref_s, ref_calls_s, file_size(ref_path));
    fmt::print("ratio loglib/spdlog  : {:.2f}\n", ours_rate / ref_rate);
    std::filesystem::remove(ours_path);
    std::filesystem::remove(ref_path);
    return 0;
}
