/*
 * Wires the detection loop to channels, a replica file and scripted callbacks, so that a test can
 * drive its passes one at a time. A test fills the database and replaces callbacks first, then
 * calls start(), which gives the loop a setup it reads on its own thread. Status events come back
 * through next(), a message on the control channel asks for another pass, and closing that channel
 * ends the thread. Plain values that the callbacks write are to be read after stop() has joined.
 */
#pragma once
// The detection thread run against a real replica file with a scripted back end, a scripted
// image loader and a manual clock.

#include <condition_variable>
#include <fstream>
#include <thread>

#include "detect_support.hpp"
#include "pixorafe/ingest/detect_worker.hpp"

namespace detect_test {

namespace dw = pixorafe::ingest::detect_worker;
using pixorafe::app::WorkerEvent;

inline constexpr const char* WORKER_REV = "rev-w";

struct Worker {
    ReplicaDir db;
    // Has to stay below db: members are initialised in declaration order, and this one reads
    // db.dir.
    std::filesystem::path models = db.dir / "models";
    pixorafe::app::WorkerSender events = common::make_channel<WorkerEvent>();
    dw::ControlChannel control = common::make_channel<dw::Wake>();
    std::shared_ptr<common::ManualClock> clock = std::make_shared<common::ManualClock>();
    std::function<void(FakeBackend&)> script = [](FakeBackend&) {};
    std::function<void(std::string_view)> on_load = [](std::string_view) {};
    int ensure_calls = 0;
    dw::Setup setup;
    std::thread thread;

    Worker() {
        std::filesystem::create_directories(models);
        setup.replica_path = db.path;
        setup.models_dir = models;
        setup.events = events;
        setup.control = control;
        setup.clock = clock;
        setup.wait = std::chrono::hours(1);  // passes are driven through the control channel
        setup.loader = [this](std::string_view cls, std::string_view hash) -> std::optional<media::RgbaImage> {
            // Runs before the hash is looked at, so a test also sees the request for a picture
            // that is missing.
            on_load(hash);
            if (hash == "missing") return std::nullopt;
            (void)cls;
            return image();
        };
        setup.load = [this](const std::filesystem::path&) -> std::expected<pixorafe::ingest::detect::Detector,
                                                                            vision::VisionError> {
            auto b = std::make_unique<FakeBackend>();
            // Applied at each load, so a back end loaded again after a loss gets the same script.
            script(*b);
            return pixorafe::ingest::detect::Detector{WORKER_REV, std::move(b)};
        };
        setup.ensure = [this](const std::filesystem::path&, vision::models::ModelKind,
                              const vision::models::ProgressFn&) -> std::expected<void, vision::VisionError> {
            ++ensure_calls;
            return {};
        };
    }
    ~Worker() {
        control->close();
        // After stop(), or a join by the test itself, the thread is no longer joinable, and a
        // second join would throw.
        if (thread.joinable()) thread.join();
    }
    void install_all() {
        for (const auto& [name, licence] : dw::all_model_files()) std::ofstream(models / name) << "x";
    }
    void start() {
        thread = std::thread([this] { dw::run(setup); });
    }
    // The next event's status text, "DONE" for DetectDone, "" when none came in time.
    std::string next(std::chrono::milliseconds within = std::chrono::seconds(20)) {
        auto e = events->recv_for(within);
        if (!e) return "";
        if (auto* s = std::get_if<WorkerEvent::DetectStatus>(&e->value)) return s->text;
        return "DONE";
    }
    std::vector<std::string> next_n(std::size_t n) {
        std::vector<std::string> out;
        for (std::size_t i = 0; i < n; ++i) out.push_back(next());
        return out;
    }
    void stop() {
        control->close();
        thread.join();
    }
};

}  // namespace detect_test
