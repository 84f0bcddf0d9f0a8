#pragma once
// The detection thread "pixora-detect": installs the model files, loads them once, then detects
// pending items in passes, each followed by a 60-second wait that a control message cuts short.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/channel.hpp"
#include "common/clock.hpp"
#include "pixorafe/app/worker_event.hpp"
#include "pixorafe/ingest/detect.hpp"
#include "pixorafe/sync/blobcache/blobcache.hpp"
#include "vision/models.hpp"

namespace pixorafe::ingest::detect_worker {

// A request for an immediate pass; the channel carries nothing else.
struct Wake {};
using ControlChannel = common::ChannelPtr<Wake>;

inline constexpr std::chrono::seconds RETRY_WAIT{60};
inline constexpr std::string_view THREAD_NAME = "pixora-detect";
// What a failed model download's status ends with while the thread waits to try again.
inline constexpr std::string_view DOWNLOAD_RETRY_SUFFIX = " \u2014 retrying in 60s";
// An item during whose detection the engine was lost this many times (in the thread's life) is
// recorded as failed: a picture that ends the engine every time is not tried for ever. A loss
// followed by the loss of the next engine on the next item is the engine's failure: it counts
// against neither item and ends the pass.
inline constexpr unsigned ENGINE_LOSSES_PER_ITEM = 3;

// (file name, licence line) of one registry file.
std::pair<std::string, std::string> model_file_entry(const vision::models::ModelFile& file);
std::vector<std::pair<std::string, std::string>> model_files(std::span<const vision::models::ModelKind> kinds);
std::vector<std::pair<std::string, std::string>> all_model_files();

// Kinds, in registry order, whose files all exist in dir (existence only).
std::vector<vision::models::ModelKind> installed_kinds(const std::filesystem::path& dir);
bool all_models_installed(const std::filesystem::path& dir);

std::expected<detect::Detector, vision::VisionError> load_detector(const std::filesystem::path& dir);

// Waits up to `timeout` for one message, then takes every message already queued. True when the
// channel is closed.
bool wait_for_wake(common::Channel<Wake>& control, std::chrono::nanoseconds timeout);

// The item images through the blob cache (local store, else the signed-in server).
detect::ImageLoader blob_cache_loader(std::shared_ptr<sync::blobcache::BlobCache> cache);

// What the thread is handed, and the seams tests replace.
struct Setup {
    std::filesystem::path replica_path;
    std::filesystem::path models_dir;
    detect::ImageLoader loader;
    app::WorkerSender events;
    ControlChannel control;

    std::function<std::expected<void, vision::VisionError>(const std::filesystem::path&, vision::models::ModelKind,
                                                           const vision::models::ProgressFn&)>
        ensure = vision::models::ensure_models;
    std::function<std::expected<detect::Detector, vision::VisionError>(const std::filesystem::path&)> load =
        load_detector;
    std::shared_ptr<common::Clock> clock = common::system_clock();
    std::chrono::nanoseconds wait = RETRY_WAIT;
    // Told of each item whose detection failed (the status line never shows it).
    std::function<void(const std::string& item_id, const std::string& text)> on_failure;
    // Ends the thread after this many passes (0: never); the pixorafe-detect tool's --passes.
    unsigned max_passes = 0;
};

// The thread body; returns when the control channel closes or detection is unavailable.
void run(Setup setup);
void thread_main(Setup setup);
// Starts the detached thread "pixora-detect".
void spawn(Setup setup);

}  // namespace pixorafe::ingest::detect_worker
