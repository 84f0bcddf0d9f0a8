// pixorafe-detect --data-dir D [--models DIR] [--passes N] [--memories] [--backfill]
// Runs the detection thread over the library in D for N passes (default 1), printing every
// status; or prints the memories; or runs one back-fill and prints how many items it filled.

#include <atomic>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "pixorafe/ingest/backfill.hpp"
#include "pixorafe/ingest/detect.hpp"
#include "pixorafe/ingest/detect_worker.hpp"
#include "pixorafe/ingest/memories.hpp"
#include "pixorafe/sync/replica/replica.hpp"
#include "common/parse_number.hpp"

namespace {

namespace fs = std::filesystem;
namespace ingest = pixorafe::ingest;
namespace rep = pixorafe::sync::replica;

int usage() {
    std::fputs("usage: pixorafe-detect --data-dir D [--models DIR] [--passes N] [--memories] [--backfill]\n", stderr);
    return 2;
}

const char* kind_name(ingest::memories::MemoryKind k) {
    switch (k) {
        case ingest::memories::MemoryKind::Trip: return "trip";
        case ingest::memories::MemoryKind::Event: return "event";
        case ingest::memories::MemoryKind::OnThisDay: return "on-this-day";
    }
    return "?";
}

}  // namespace

int main(int argc, char** argv) {
    fs::path data_dir, models;
    unsigned passes = 1;
    bool memories = false, backfill = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        if (a == "--data-dir") {
            const char* v = value();
            if (!v) return usage();
            data_dir = v;
        } else if (a == "--models") {
            const char* v = value();
            if (!v) return usage();
            models = v;
        } else if (a == "--passes") {
            const char* v = value();
            if (!v) return usage();
            // Digits only, within range: stoul would take "-1" as the largest count and a count
            // past 32 bits would wrap.
            const auto n = common::parse_whole_unsigned<decltype(passes)>(v);
            if (!n || *n == 0) return usage();
            passes = *n;
        } else if (a == "--memories") {
            memories = true;
        } else if (a == "--backfill") {
            backfill = true;
        } else {
            return usage();
        }
    }
    if (data_dir.empty()) return usage();
    const fs::path replica_path = rep::replica_path(data_dir);

    if (memories || backfill) {
        auto replica = rep::open_replica(replica_path);
        if (!replica) {
            fmt::print(stderr, "error: {}\n", replica.error().message());
            return 1;
        }
        if (backfill) {
            pixoraserver::repo::FileBlobStore store(data_dir);
            auto n = ingest::backfill_derivatives(*replica, store);
            if (!n) {
                fmt::print(stderr, "error: {}\n", n.error().message());
                return 1;
            }
            fmt::print("back-filled {} items\n", *n);
        }
        if (memories) {
            auto list = ingest::memories::load_memories(*replica);
            if (!list) {
                fmt::print(stderr, "error: sqlite: {}\n", list.error().text());
                return 1;
            }
            for (const auto& m : *list)
                fmt::print("{}\t{}\t{}..{}\t{}\n", kind_name(m.kind), m.title, m.start_day, m.end_day,
                           fmt::join(m.item_ids, ","));
        }
        return 0;
    }

    ingest::detect_worker::Setup setup;
    setup.replica_path = replica_path;
    setup.models_dir = models.empty() ? ingest::detect::models_dir(data_dir) : models;
    auto cache = std::make_shared<pixorafe::sync::blobcache::BlobCache>(
        pixorafe::sync::blobcache::BlobCache{pixoraserver::repo::FileBlobStore(data_dir)});
    setup.loader = ingest::detect_worker::blob_cache_loader(cache);
    setup.events = common::make_channel<pixorafe::app::WorkerEvent>();
    setup.control = common::make_channel<ingest::detect_worker::Wake>();
    setup.max_passes = passes;
    setup.on_failure = [](const std::string& id, const std::string& text) {
        fmt::print(stderr, "  FAILED {} ({})\n", id, text);
    };
    auto events = setup.events;
    auto control = setup.control;
    std::atomic<bool> ended = false;
    // Detection that could not run, a pass that broke off or models that could not be installed.
    bool failed = false;
    std::thread worker([setup = std::move(setup), &ended]() mutable {
        ingest::detect_worker::thread_main(std::move(setup));
        ended = true;
    });
    for (;;) {
        auto e = events->recv_for(std::chrono::milliseconds(100));
        if (!e) {
            if (ended && events->size() == 0) break;
            continue;
        }
        if (auto* s = std::get_if<pixorafe::app::WorkerEvent::DetectStatus>(&e->value)) {
            // The window's worker retries a failed download after a minute; this run ends instead,
            // so the status loses that promise.
            std::string_view shown = s->text;
            if (shown.starts_with("model download failed") && shown.ends_with(ingest::detect_worker::DOWNLOAD_RETRY_SUFFIX))
                shown.remove_suffix(ingest::detect_worker::DOWNLOAD_RETRY_SUFFIX.size());
            fmt::print("{}\n", shown);
            if (s->text.starts_with("detection unavailable") || s->text.starts_with("detection error")) failed = true;
            // A one-off run does not wait out the install's retries: closing the control channel
            // ends the thread at its wait.
            if (s->text.starts_with("model download failed")) {
                failed = true;
                control->close();
            }
            // The next pass follows at once rather than after the minute's wait.
            if (s->text.starts_with("detection up to date") || s->text.starts_with("detection error")) control->send({});
        } else {
            fmt::print("detect done\n");
        }
        std::fflush(stdout);
    }
    worker.join();
    return failed ? 1 : 0;
}
