// Logs events through loglib's writer thread and through spdlog's async logger
// to files in the private temp directory, and prints the rates.
//
//   loglib_bench [events] [threads] [rounds] [--only=loglib|spdlog]
//
// Every side writes the same JSON line per event (same keys, same values; only
// the thread's label differs in length by a few bytes) to a file, with no
// write-out per line, and every round is timed from the first event to the
// moment every line is in its file (loglib: flush; spdlog: its thread pool
// drained and joined). loglib's writer writes its file through a 1024-byte
// buffer, so the reference ("spdlog") gets the same 1024-byte stdio buffer:
// the same write system calls. "spdlog-4k" keeps stdio's own buffer (4 KiB),
// for comparison. spdlog keeps its usual bounded queue (8192, senders wait when
// full); loglib's channel is unbounded by design. All are warmed up first, and
// each round starts with another of them. "cpu" is the process's CPU time per
// event (all threads), which a busy machine disturbs less than the wall time.

#include <fmt/format.h>
#include <spdlog/async.h>
#include <spdlog/async_logger.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/timing.hpp"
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
void run_threads(int threads, std::uint64_t events, F&& log_one) {
    std::vector<std::thread> pool;
    const std::uint64_t per = events / static_cast<std::uint64_t>(threads);
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            for (std::uint64_t i = 0; i < per; ++i) log_one(static_cast<std::uint64_t>(t) * per + i);
        });
    }
    for (auto& th : pool) th.join();
}

struct Round {
    double wall_s = 0;   // first event to every line in the file
    double calls_s = 0;  // first event to the last call returning
    double cpu_s = 0;
    std::uint64_t bytes = 0;
};

const std::string kPathField = "/api/items/0b7e6c1a/thumb";
constexpr std::size_t kLoglibBuffer = 1024;

Round run_loglib(const std::string& path, int threads, std::uint64_t events) {
    Round r;
    const double cpu0 = bench::cpu_seconds();
    const auto start = Clock::now();
    run_threads(threads, events, [&](std::uint64_t i) {
        LOGLIB_INFO("request served", LOGLIB_KV("status", 200), LOGLIB_KV("path", kPathField), LOGLIB_KV("seq", i),
                    LOGLIB_KV("elapsed_ms", 1.25));
    });
    r.calls_s = std::chrono::duration<double>(Clock::now() - start).count();
    loglib::flush();
    r.wall_s = std::chrono::duration<double>(Clock::now() - start).count();
    r.cpu_s = bench::cpu_seconds() - cpu0;
    r.bytes = file_size(path);
    // The writer appends, so the next round starts on an empty file again.
    if (::truncate(path.c_str(), 0) != 0) fmt::print(stderr, "truncate {}: {}\n", path, std::strerror(errno));
    return r;
}

// stdio_buffer 0 keeps the C library's own buffer (the file system's block
// size, 4 KiB here); else the file gets a buffer of that many bytes.
Round run_spdlog(const std::string& path, int threads, std::uint64_t events, std::size_t stdio_buffer) {
    Round r;
    spdlog::file_event_handlers handlers;
    if (stdio_buffer != 0) {
        handlers.after_open = [stdio_buffer](const spdlog::filename_t&, std::FILE* f) {
            std::setvbuf(f, nullptr, _IOFBF, stdio_buffer);
        };
    }
    auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(path, true, handlers);
    auto pool = std::make_shared<spdlog::details::thread_pool>(8192, 1);
    auto logger = std::make_shared<spdlog::async_logger>("bench", sink, pool, spdlog::async_overflow_policy::block);
    logger->set_pattern(R"({"timestamp":%E%e,"level":"%l","thread":"%t",%v})");
    const double cpu0 = bench::cpu_seconds();
    const auto start = Clock::now();
    run_threads(threads, events, [&](std::uint64_t i) {
        logger->info(R"x("module":"bench::loglib","function":"operator()","message":"request served",)x"
                     R"x("payload":{{"elapsed_ms":{},"path":"{}","seq":{},"status":{}}})x",
                     1.25, kPathField, i, 200);
    });
    r.calls_s = std::chrono::duration<double>(Clock::now() - start).count();
    logger->flush();
    logger.reset();
    pool.reset();  // drains the queue and joins the worker
    r.wall_s = std::chrono::duration<double>(Clock::now() - start).count();
    r.cpu_s = bench::cpu_seconds() - cpu0;
    sink.reset();  // closes the file: its stdio buffer is written out
    r.bytes = file_size(path);
    return r;
}

void print_round(const char* name, const Round& r, std::uint64_t events) {
    const double n = static_cast<double>(events);
    fmt::print("  {:<9} {:>10.0f} events/s  {:.3f} s to disk, calls {:.3f} s, cpu {:.2f} us/event, {} bytes\n", name,
               n / r.wall_s, r.wall_s, r.calls_s, r.cpu_s / n * 1e6, r.bytes);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> positional;
    std::string only;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a.starts_with("--only=")) {
            only = a.substr(7);
        } else {
            positional.push_back(a);
        }
    }
    const std::uint64_t events = positional.size() > 0 ? std::strtoull(positional[0].c_str(), nullptr, 10) : 1'000'000;
    const int threads = positional.size() > 1 ? std::max(1, std::atoi(positional[1].c_str())) : 1;
    const int rounds = positional.size() > 2 ? std::max(1, std::atoi(positional[2].c_str())) : 3;
    const bool do_ours = only.empty() || only == "loglib";
    const bool do_ref = only.empty() || only == "spdlog";
    auto dir = common::private_temp_dir();
    if (!dir) {
        fmt::print(stderr, "no private temp dir: {}\n", dir.error());
        return 1;
    }
    const std::string ours_path = (*dir / fmt::format("loglib-bench-{}.jsonl", ::getpid())).string();
    const std::string ref_path = (*dir / fmt::format("spdlog-bench-{}.jsonl", ::getpid())).string();

    loglib::LogConfig config;
    config.max_file_bytes = UINT64_MAX;
    config.retention_days = 365;
    config.max_total_bytes = UINT64_MAX;
    if (do_ours) {
        if (auto ok = loglib::init(config.with_file(ours_path)); !ok) {
            fmt::print(stderr, "loglib init: {}\n", ok.error().message());
            return 1;
        }
    }

    // Warm-up: code, heap and the page cache's first pages, for every side.
    const std::uint64_t warm = std::max<std::uint64_t>(events / 10, 1000);
    if (do_ours) run_loglib(ours_path, threads, warm);
    if (do_ref) run_spdlog(ref_path, threads, warm, kLoglibBuffer);
    if (do_ref) run_spdlog(ref_path, threads, warm, 0);

    fmt::print("events: {}  producer threads: {}  rounds: {}\n", events, threads, rounds);
    fmt::print("spdlog: the same 1024-byte write-out as loglib's file buffer; spdlog-4k: stdio's own buffer\n");
    const double n = static_cast<double>(events);
    std::vector<double> ratios, ratios_4k, ours_rates, ref_rates, ref_4k_rates;
    for (int round = 0; round < rounds; ++round) {
        Round ours, ref, ref_4k;
        // Each round starts with another of the three.
        for (int k = 0; k < 3; ++k) {
            switch ((round + k) % 3) {
                case 0:
                    if (do_ours) ours = run_loglib(ours_path, threads, events);
                    break;
                case 1:
                    if (do_ref) ref = run_spdlog(ref_path, threads, events, kLoglibBuffer);
                    break;
                case 2:
                    if (do_ref) ref_4k = run_spdlog(ref_path, threads, events, 0);
                    break;
            }
        }
        fmt::print("round {}\n", round + 1);
        if (do_ours) print_round("loglib", ours, events);
        if (do_ref) print_round("spdlog", ref, events);
        if (do_ref) print_round("spdlog-4k", ref_4k, events);
        if (do_ours) ours_rates.push_back(n / ours.wall_s);
        if (do_ref) ref_rates.push_back(n / ref.wall_s);
        if (do_ref) ref_4k_rates.push_back(n / ref_4k.wall_s);
        if (do_ours && do_ref) {
            ratios.push_back(ref.wall_s / ours.wall_s);
            ratios_4k.push_back(ref_4k.wall_s / ours.wall_s);
            fmt::print("  ratio loglib/spdlog: {:.2f}  loglib/spdlog-4k: {:.2f}\n", ratios.back(), ratios_4k.back());
        }
    }
    auto range = [](const std::vector<double>& v, const char* f) {
        if (v.empty()) return std::string("-");
        auto [lo, hi] = std::minmax_element(v.begin(), v.end());
        return fmt::format(fmt::runtime(f), *lo, *hi);
    };
    fmt::print("events/s: loglib {}, spdlog {}, spdlog-4k {}\n", range(ours_rates, "{:.0f}–{:.0f}"),
               range(ref_rates, "{:.0f}–{:.0f}"), range(ref_4k_rates, "{:.0f}–{:.0f}"));
    if (!ratios.empty())
        fmt::print("ratio loglib/spdlog {}, loglib/spdlog-4k {}\n", range(ratios, "{:.2f}–{:.2f}"),
                   range(ratios_4k, "{:.2f}–{:.2f}"));
    std::filesystem::remove(ours_path);
    std::filesystem::remove(ref_path);
    return 0;
}
