#include "pixorafe/ingest/detect_worker.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "common/thread_name.hpp"
#include "pixorafe/ingest/people.hpp"
#include "vision/backend.hpp"

namespace pixorafe::ingest::detect_worker {

namespace fs = std::filesystem;
using vision::models::ModelKind;

std::pair<std::string, std::string> model_file_entry(const vision::models::ModelFile& file) {
    return {std::string(file.name), std::string(file.licence)};
}

std::vector<std::pair<std::string, std::string>> model_files(std::span<const ModelKind> kinds) {
    std::vector<std::pair<std::string, std::string>> out;
    for (auto k : kinds)
        for (const auto& f : ModelKind::files(k)) out.push_back(model_file_entry(f));
    return out;
}

std::vector<std::pair<std::string, std::string>> all_model_files() {
    const std::vector<ModelKind> all(ModelKind::ALL.begin(), ModelKind::ALL.end());
    return model_files(all);
}

std::vector<ModelKind> installed_kinds(const fs::path& dir) {
    std::vector<ModelKind> out;
    for (auto k : ModelKind::ALL) {
        bool all = true;
        for (const auto& f : ModelKind::files(k)) {
            std::error_code ec;
            if (!fs::exists(dir / std::string(f.name), ec)) {
                all = false;
                break;
            }
        }
        if (all) out.push_back(k);
    }
    return out;
}

bool all_models_installed(const fs::path& dir) { return installed_kinds(dir).size() == ModelKind::ALL.size(); }

std::expected<detect::Detector, vision::VisionError> load_detector(const fs::path& dir) {
    auto backend = vision::backend::load_model_set(dir);
    if (!backend) return std::unexpected(backend.error());
    return detect::Detector{vision::models::model_pack_revision(), std::move(*backend)};
}

bool wait_for_wake(common::Channel<Wake>& control, std::chrono::nanoseconds timeout) {
    if (control.recv_for(timeout)) {
        while (control.try_recv()) {
        }
        return false;
    }
    return control.closed();
}

detect::ImageLoader blob_cache_loader(std::shared_ptr<sync::blobcache::BlobCache> cache) {
    return [cache = std::move(cache)](std::string_view cls, std::string_view hash) {
        return sync::blobcache::load_item_image(*cache, cls, hash);
    };
}

namespace {

void post(const Setup& s, app::WorkerEvent e) {
    if (s.events) (void)s.events->send(std::move(e));
}
void status(const Setup& s, std::string text) { post(s, app::WorkerEvent::DetectStatus{std::move(text)}); }

// Installs the four kinds, retrying after each failure. False when the thread is to end.
bool install(const Setup& s) {
    for (;;) {
        if (installed_kinds(s.models_dir).size() == ModelKind::ALL.size()) return true;
        std::optional<std::string> failure;
        for (auto k : ModelKind::ALL) {
            const std::string id(ModelKind::name(k));
            auto progress = vision::models::download_progress_status(id, [&s](std::string t) { status(s, std::move(t)); });
            if (auto r = s.ensure(s.models_dir, k, progress); !r) {
                failure = fmt::format("model download failed ({}): {}", id, r.error().message());
                break;
            }
        }
        if (!failure) return true;
        status(s, fmt::format("{}{}", *failure, DOWNLOAD_RETRY_SUFFIX));
        if (wait_for_wake(*s.control, s.wait)) return false;
    }
}

}  // namespace

void run(Setup s) {
    if (!install(s)) return;
    auto loaded = s.load(s.models_dir);
    if (!loaded) {
        status(s, fmt::format("detection unavailable: {}", loaded.error().message()));
        return;
    }
    auto replica = sync::replica::open_replica(s.replica_path);
    if (!replica) {
        status(s, fmt::format("detection unavailable: {}", replica.error().message()));
        return;
    }
    const std::string model_rev = loaded->model_rev;
    // Empty after its engine was lost; loaded again before the next item.
    std::optional<detect::Detector> detector(std::move(*loaded));
    // Engine losses per item still pending; an entry goes once the item has a state.
    std::unordered_map<std::string, unsigned> losses;
    // Items on which a pass stopped for two losses in a row: the next passes try them last, so
    // two pictures that each end the engine cannot hold back the rest of the library.
    std::unordered_set<std::string> suspects;
    // Whether an engine has answered for a picture since the program started: once one has, two
    // losses in a row are more likely the pictures' doing than a failing engine's.
    bool engine_answered = false;
    for (unsigned pass = 1;; ++pass) {
        auto pending = detect::scan_pending(*replica, model_rev);
        if (pending && !suspects.empty())
            std::stable_partition(pending->begin(), pending->end(),
                                  [&](const auto& item) { return !suspects.contains(item.id); });
        if (!pending) {
            status(s, fmt::format("detection error: {}", pending.error().text()));
        } else {
            const std::size_t n = pending->size();
            std::size_t done = 0;
            bool abandoned = false;
            // The item on which the engine was last lost, its loss not counted yet: it counts once
            // another item shows the next engine at work (or the pass ends). When the next engine
            // is lost as well, the engine is failing rather than the pictures: neither loss
            // counts, and the pass stops instead of starting an engine for every item.
            std::optional<std::string> lost_on;
            // Set when the pass stopped on the engine: what it stored is still clustered and announced.
            std::optional<std::string> engine_failure;
            auto record = [&](const std::string& id, const char* state) {
                if (auto w = detect::set_state(*replica, id, model_rev, state, *s.clock); !w) {
                    status(s, fmt::format("detection error: {}", w.error().text()));
                    return false;
                }
                if (state[0] == 'd') ++done;
                return true;
            };
            // Counts the held loss; an item that ends every engine it meets is given up.
            auto count_loss = [&]() {
                if (!lost_on) return true;
                const std::string id = *std::exchange(lost_on, std::nullopt);
                if (++losses[id] < ENGINE_LOSSES_PER_ITEM) return true;
                losses.erase(id);
                if (s.on_failure)
                    s.on_failure(id, fmt::format("the vision engine was lost on this item {} times", ENGINE_LOSSES_PER_ITEM));
                return record(id, "failed");
            };
            for (std::size_t i = 0; i < n; ++i) {
                const auto& item = (*pending)[i];
                if (!detector) {
                    // A load that fails now waits like any failed pass and is tried again after it.
                    auto again = s.load(s.models_dir);
                    if (!again) {
                        status(s, fmt::format("detection error: {}", again.error().message()));
                        abandoned = true;
                        break;
                    }
                    detector.emplace(std::move(*again));
                }
                status(s, fmt::format("scanning photos \u2014 {}/{}", i + 1, n));
                // Trashed since the scan: not detected and not counted, as the next scan would not
                // list it either (it is listed again if restored).
                if (!detect::still_listed(*replica, item.id)) continue;
                auto outcome = detect::detect_item(*replica, *detector, s.loader, item);
                // The engine's death is not the item's fault: it stays pending, and the dead back
                // end is dropped.
                if (outcome.backend_lost) {
                    detector.reset();
                    if (lost_on) {
                        suspects.insert(*lost_on);
                        suspects.insert(item.id);
                        if (!engine_answered) lost_on.reset();
                        engine_failure = outcome.failure;
                        if (!count_loss()) abandoned = true;
                        break;
                    }
                    lost_on = item.id;
                    continue;
                }
                if (outcome.kind == detect::DetectOutcome::Kind::Skipped) continue;
                engine_answered = true;
                suspects.erase(item.id);
                losses.erase(item.id);
                if (!count_loss()) {
                    abandoned = true;
                    break;
                }
                if (outcome.kind == detect::DetectOutcome::Kind::Failed && s.on_failure)
                    s.on_failure(item.id, outcome.failure);
                const char* state = nullptr;
                if (outcome.kind == detect::DetectOutcome::Kind::Stored) state = "done";
                // A store that failed on the database leaves the item pending for the next pass.
                else if (!outcome.transient) state = "failed";
                if (state && !record(item.id, state)) {
                    abandoned = true;
                    break;
                }
            }
            if (!abandoned && !count_loss()) abandoned = true;
            if (!abandoned) {
                if (done == 0) {
                    if (!engine_failure) status(s, "detection up to date");
                } else {
                    auto unassigned = people::count_unassigned_faces(*replica, model_rev);
                    if (unassigned && *unassigned > 0) (void)people::cluster_people(*replica, model_rev);
                    if (!engine_failure) status(s, fmt::format("detection up to date \u2014 {} items scanned", done));
                    post(s, app::WorkerEvent::DetectDone{});
                }
                if (engine_failure) status(s, fmt::format("detection error: {}", *engine_failure));
            }
        }
        if (s.max_passes != 0 && pass >= s.max_passes) return;
        if (wait_for_wake(*s.control, s.wait)) return;
    }
}

void thread_main(Setup setup) {
    common::set_current_thread_name(THREAD_NAME);
    run(std::move(setup));
}

void spawn(Setup setup) {
    try {
        std::thread(thread_main, std::move(setup)).detach();
    } catch (const std::system_error& e) {
        std::fprintf(stderr, "spawn detect worker: %s\n", e.what());
        std::abort();
    }
}

}  // namespace pixorafe::ingest::detect_worker
