// The detection thread with a scripted back end, image loader and clock.

#include <atomic>
#include <latch>

#include "worker_support.hpp"

namespace {

using namespace detect_test;
using Strings = std::vector<std::string>;

// Every engine finds a face in each picture, and dies on the pictures whose thumbnail is "poison".
void engine_dies_on_poison(Worker& w) {
    // Shared by both callbacks and by each back end made later, so it outlives this function. The
    // face hook is not told which picture it is given; it goes by the hash loaded last, which
    // holds only while a picture is detected before the next one is loaded.
    auto last = std::make_shared<std::string>();
    w.on_load = [last](std::string_view hash) { *last = hash; };
    w.script = [last](FakeBackend& b) {
        b.faces = {face({1, 1, 2, 2})};
        b.before_faces = [last]() -> std::optional<vision::VisionError> {
            // No error means the scripted face is returned as usual, so pictures with another
            // thumbnail are detected normally.
            if (*last != "poison") return std::nullopt;
            return vision::VisionError::backend_unavailable("onnxruntime run: engine exited (signal: 9)");
        };
    };
}

// The total counts what was listed, the closing status what was stored: the image of "old" cannot
// be loaded, so three items are announced and two scanned. No row is written for "old", which is
// what keeps it pending, unlike an item recorded as failed.
TEST(DetectWorker, PassStatusesAndTheSkippedItemStaysPending) {
    Worker w;
    w.install_all();
    w.db.add({.id = "new", .taken_at = 30});
    w.db.add({.id = "mid", .taken_at = 20, .preview = "p"});
    w.db.add({.id = "old", .taken_at = 10, .thumb = "missing"});
    w.script = [](FakeBackend& b) { b.faces = {face({1, 1, 2, 2})}; };
    w.start();
    EXPECT_EQ(w.next_n(5), (Strings{"scanning photos \u2014 1/3", "scanning photos \u2014 2/3", "scanning photos \u2014 3/3",
                                   "detection up to date \u2014 2 items scanned", "DONE"}));
    w.stop();
    // A plain int that the detection thread would write, so it is read only once stop() has
    // joined.
    EXPECT_EQ(w.ensure_calls, 0);  // every file was there
    EXPECT_EQ(w.db.column("SELECT item_id || ' ' || status || ' ' || detected_at FROM detect_state ORDER BY item_id"),
              (Strings{"mid done 1700000000", "new done 1700000000"}));
    auto pending = pixorafe::ingest::detect::scan_pending(w.db.r(), WORKER_REV);
    ASSERT_TRUE(pending);
    ASSERT_EQ(pending->size(), 1u);
    EXPECT_EQ((*pending)[0].id, "old");
    // Both faces were single, but they are identical: the pass clustered them into one person.
    EXPECT_EQ(w.db.column("SELECT DISTINCT person_id FROM item_faces"), (Strings{"p:mid:0"}));
}

// The list of items is made at the start of a pass, so an entry can be out of date by its turn.
// "b" still takes its number, 2/3, but is left out of the scanned count and gets neither a state
// row nor faces.
TEST(DetectWorker, AnItemTrashedDuringThePassIsSkippedAtItsTurn) {
    struct Case {
        const char* name;
        const char* change;  // done to item "b" while "a" is detected
    } cases[] = {
        {"trashed", "UPDATE items SET deleted_at = 5 WHERE id = 'b'"},
        {"removed", "DELETE FROM items WHERE id = 'b'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Worker w;
        w.install_all();
        w.db.add({.id = "a", .taken_at = 30, .thumb = "ta"});
        w.db.add({.id = "b", .taken_at = 20, .thumb = "tb"});
        w.db.add({.id = "c", .taken_at = 10, .thumb = "tc"});
        // The change goes through a connection of its own, as the detection thread is using the
        // replica at that moment.
        auto other = w.db.open();
        Strings loaded;
        w.on_load = [&](std::string_view hash) {
            loaded.emplace_back(hash);
            // Loading the picture of "a" is a fixed point in the pass: the list with "b" in it
            // exists already, and the turn of "b" has not come.
            if (hash == "ta") {
                ASSERT_TRUE(other->conn().exec(c.change));
            }
        };
        w.script = [](FakeBackend& b) { b.faces = {face({1, 1, 2, 2})}; };
        w.start();
        EXPECT_EQ(w.next_n(5), (Strings{"scanning photos \u2014 1/3", "scanning photos \u2014 2/3", "scanning photos \u2014 3/3",
                                       "detection up to date \u2014 2 items scanned", "DONE"}));
        w.stop();
        EXPECT_EQ(loaded, (Strings{"ta", "tc"}));  // its picture was not even fetched
        EXPECT_EQ(w.db.column("SELECT item_id || ' ' || status FROM detect_state ORDER BY item_id"),
                  (Strings{"a done", "c done"}));
        EXPECT_EQ(w.db.column("SELECT DISTINCT item_id FROM item_faces ORDER BY item_id"), (Strings{"a", "c"}));
    }
}

TEST(DetectWorker, FailedItemIsNotListedAgain) {
    Worker w;
    w.install_all();
    w.db.add({.id = "bad", .taken_at = 1});
    // An ordinary back end error is blamed on the item, which is recorded as failed at the first
    // try. The "unavailable" error used in the tests below is treated as a loss of the engine
    // instead.
    w.script = [](FakeBackend& b) { b.object_error = vision::VisionError::backend("broken output"); };
    w.start();
    // With nothing scanned the closing status has no count and no "DONE" follows it.
    EXPECT_EQ(w.next_n(2), (Strings{"scanning photos \u2014 1/1", "detection up to date"}));
    w.control->send({});
    // A pass with an empty list goes straight to its closing status, with no "scanning" line
    // before it.
    EXPECT_EQ(w.next(), "detection up to date");
    w.stop();
    EXPECT_EQ(w.db.column("SELECT status FROM detect_state"), (Strings{"failed"}));
}

// Back ends handed out by the loader, in order: the first dies (answers "unavailable", as a lost
// engine does, from then on) at its `dies_at`-th face detection; `fail_loads` loads fail first.
struct DyingBackends {
    int loads = 0;
    int dies_at = 0;
    int fail_loads = 0;
    std::expected<pixorafe::ingest::detect::Detector, vision::VisionError> load() {
        ++loads;
        // The first load is exempt from fail_loads, so there is always a back end that can die
        // before a reload is refused.
        if (loads > 1 && fail_loads > 0) {
            --fail_loads;
            return std::unexpected(vision::VisionError::backend_unavailable("engine could not start"));
        }
        auto b = std::make_unique<FakeBackend>();
        b->faces = {face({1, 1, 2, 2})};
        // Only the first back end gets the hook; those loaded after it find the face each time.
        if (loads == 1)
            b->before_faces = [n = 0, at = dies_at]() mutable -> std::optional<vision::VisionError> {
                // The counter lives in the callback and is never reset. With dies_at = 2 the first
                // call gives 1 < 2 and passes, the second gives 2 and fails, and so does each
                // later one.
                if (++n < at) return std::nullopt;
                return vision::VisionError::backend_unavailable("onnxruntime run: engine exited (signal: 9)");
            };
        return pixorafe::ingest::detect::Detector{WORKER_REV, std::move(b)};
    }
};

TEST(DetectWorker, ALostBackEndLeavesTheItemPendingAndIsLoadedAgain) {
    Worker w;
    w.install_all();
    w.db.add({.id = "a", .taken_at = 30});
    w.db.add({.id = "b", .taken_at = 20});
    w.db.add({.id = "c", .taken_at = 10});
    // Items are taken newest first, so the second face detection is that of "b": "a" is stored,
    // "b" loses the engine, and "c" is detected by the back end loaded next.
    DyingBackends backends{.dies_at = 2};
    w.setup.load = [&](const std::filesystem::path&) { return backends.load(); };
    w.start();
    EXPECT_EQ(w.next_n(5), (Strings{"scanning photos \u2014 1/3", "scanning photos \u2014 2/3", "scanning photos \u2014 3/3",
                                   "detection up to date \u2014 2 items scanned", "DONE"}));
    EXPECT_EQ(w.db.column("SELECT item_id || ' ' || status FROM detect_state ORDER BY item_id"),
              (Strings{"a done", "c done"}));
    w.control->send({});
    EXPECT_EQ(w.next_n(3), (Strings{"scanning photos \u2014 1/1", "detection up to date \u2014 1 items scanned", "DONE"}));
    w.stop();
    // The second pass adds no load: it goes on with the back end that detected "c".
    EXPECT_EQ(backends.loads, 2);  // once at the start, once after the loss
    EXPECT_EQ(w.db.column("SELECT item_id || ' ' || status FROM detect_state ORDER BY item_id"),
              (Strings{"a done", "b done", "c done"}));
    EXPECT_EQ(w.db.count("SELECT count(DISTINCT item_id) FROM item_faces"), 3);
}

// The engine works on "a" in the first pass, so the losses count against "poison" itself. Each
// pass tries it once, and the pass that reaches ENGINE_LOSSES_PER_ITEM writes the failed row.
TEST(DetectWorker, AnItemThatEndsTheEngineEveryTimeIsFailedAfterItsLastTry) {
    Worker w;
    w.install_all();
    w.db.add({.id = "poison", .taken_at = 20, .thumb = "poison"});
    w.db.add({.id = "a", .taken_at = 10});
    engine_dies_on_poison(w);
    std::vector<std::string> failures;
    w.setup.on_failure = [&](const std::string& id, const std::string& text) { failures.push_back(id + ": " + text); };
    w.start();
    EXPECT_EQ(w.next_n(4), (Strings{"scanning photos \u2014 1/2", "scanning photos \u2014 2/2",
                                   "detection up to date \u2014 1 items scanned", "DONE"}));
    // Starts at 2 because the pass above was the first loss. One loss does not end a pass with an
    // error, so the last try closes with the same status as those before it.
    for (unsigned pass = 2; pass <= dw::ENGINE_LOSSES_PER_ITEM; ++pass) {
        w.control->send({});
        EXPECT_EQ(w.next_n(2), (Strings{"scanning photos \u2014 1/1", "detection up to date"})) << "pass " << pass;
    }
    // Its last try recorded it as failed: the next pass has nothing to do.
    w.control->send({});
    EXPECT_EQ(w.next(), "detection up to date");
    w.stop();
    EXPECT_EQ(w.db.column("SELECT item_id || ' ' || status FROM detect_state ORDER BY item_id"),
              (Strings{"a done", "poison failed"}));
    // The losses before the last are not reported through on_failure; it is called once, when the
    // item is given up.
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_TRUE(failures[0].starts_with("poison: ")) << failures[0];
}

TEST(DetectWorker, AnEngineLostOnEveryPictureStopsThePassAndFailsNoItem) {
    Worker w;
    w.install_all();
    for (int i = 0; i < 5; ++i) w.db.add({.id = "i" + std::to_string(i), .taken_at = 10 - i});
    // Every engine dies on the first picture it is given (out of memory, killed, timed out) until
    // the machine has recovered.
    std::atomic<bool> recovered = false;
    std::atomic<int> loads = 0;
    w.setup.load = [&](const std::filesystem::path&) -> std::expected<pixorafe::ingest::detect::Detector,
                                                                       vision::VisionError> {
        ++loads;
        auto b = std::make_unique<FakeBackend>();
        b->faces = {face({1, 1, 2, 2})};
        // Decided when an engine is loaded, not when it is run, so recovery takes effect with the
        // next load.
        if (!recovered)
            b->before_faces = []() -> std::optional<vision::VisionError> {
                return vision::VisionError::backend_unavailable("onnxruntime run: engine exited (signal: 9)");
            };
        return pixorafe::ingest::detect::Detector{WORKER_REV, std::move(b)};
    };
    w.start();
    // Goes one pass beyond the limit for a single item. If these losses were counted against the
    // items, the first pictures would have been recorded as failed by then.
    for (unsigned pass = 1; pass <= dw::ENGINE_LOSSES_PER_ITEM + 1; ++pass) {
        if (pass > 1) w.control->send({});
        // Two engines in a row lost: the pass stops there with the engine's error.
        EXPECT_EQ(w.next_n(3), (Strings{"scanning photos \u2014 1/5", "scanning photos \u2014 2/5",
                                       "detection error: backend unavailable: onnxruntime run: engine exited (signal: 9)"}))
            << "pass " << pass;
        EXPECT_EQ(w.db.count("SELECT count(*) FROM detect_state"), 0) << "pass " << pass;
    }
    // Two loads a pass: the engine lost on the first picture and its replacement lost on the
    // second. An engine lost at the end of a pass is not kept, so the next pass loads afresh.
    EXPECT_EQ(loads, 2 * static_cast<int>(dw::ENGINE_LOSSES_PER_ITEM + 1));
    recovered = true;
    w.control->send({});
    // Five "scanning" lines at indexes 0 to 4, the closing status at 5 and "DONE" at 6.
    auto statuses = w.next_n(7);
    EXPECT_EQ(statuses.back(), "DONE");
    EXPECT_EQ(statuses[5], "detection up to date \u2014 5 items scanned");
    w.stop();
    EXPECT_EQ(w.db.column("SELECT DISTINCT status FROM detect_state"), (Strings{"done"}));
    EXPECT_EQ(w.db.count("SELECT count(*) FROM detect_state"), 5);
}

// Two pictures next to each other in the scan that each end every engine (two frames of one
// broken burst) stop a pass the way a failing engine does when they come first. The next pass
// tries them after the others, so the pictures behind them are still detected, clustered and
// announced; once the engine has shown it works, the two are given up like any picture that
// ends it.
TEST(DetectWorker, TwoPicturesInARowThatEndTheEngineDoNotHoldBackTheRest) {
    Worker w;
    w.install_all();
    w.db.add({.id = "p1", .taken_at = 40, .thumb = "poison"});
    w.db.add({.id = "p2", .taken_at = 30, .thumb = "poison"});
    w.db.add({.id = "a", .taken_at = 20});
    w.db.add({.id = "b", .taken_at = 10});
    engine_dies_on_poison(w);
    // Opens no window for a race in the loop below, as it is called there only after a pass has
    // sent its last status.
    auto states = [&] { return w.db.column("SELECT item_id || ' ' || status FROM detect_state ORDER BY item_id"); };
    const std::string lost = "detection error: backend unavailable: onnxruntime run: engine exited (signal: 9)";
    w.start();
    EXPECT_EQ(w.next_n(3), (Strings{"scanning photos \u2014 1/4", "scanning photos \u2014 2/4", lost}));
    w.control->send({});
    // The order is now "a", "b", then the two poison pictures. "DONE" comes before the error
    // because the pass has results to announce although it ends on two losses in a row.
    EXPECT_EQ(w.next_n(6), (Strings{"scanning photos \u2014 1/4", "scanning photos \u2014 2/4", "scanning photos \u2014 3/4",
                                   "scanning photos \u2014 4/4", "DONE", lost}));
    EXPECT_EQ(states(), (Strings{"a done", "b done"}));
    EXPECT_EQ(w.db.count("SELECT count(DISTINCT item_id) FROM item_faces"), 2);
    EXPECT_EQ(w.db.count("SELECT count(*) FROM item_faces WHERE person_id IS NULL"), 0) << "clustered";
    const Strings all = {"a done", "b done", "p1 failed", "p2 failed"};
    // The number of passes needed is not fixed here, only bounded, so a change in how losses are
    // shared between the two pictures does not break the test.
    for (unsigned pass = 3; pass <= 4 * dw::ENGINE_LOSSES_PER_ITEM && states() != all; ++pass) {
        w.control->send({});
        // Reads up to the end of the pass, which may be an error or an empty closing status. Only
        // poison pictures are left, so a count of scanned items or a "DONE" would be wrong, and
        // the assertion also stops the loop on the "" of a time-out.
        for (;;) {
            const std::string t = w.next();
            if (t.starts_with("detection error") || t == "detection up to date") break;
            ASSERT_TRUE(t.starts_with("scanning photos")) << t;
        }
    }
    w.stop();
    EXPECT_EQ(states(), all);
}

TEST(DetectWorker, AFailedReloadEndsThePassAndIsRetriedAfterTheWait) {
    Worker w;
    w.install_all();
    w.db.add({.id = "a", .taken_at = 30});
    w.db.add({.id = "b", .taken_at = 20});
    // Load 1 dies on its first picture, load 2 is refused, and load 3, made in the second pass,
    // works. That gives the three loads checked at the end.
    DyingBackends backends{.dies_at = 1, .fail_loads = 1};
    w.setup.load = [&](const std::filesystem::path&) { return backends.load(); };
    w.start();
    EXPECT_EQ(w.next_n(2), (Strings{"scanning photos \u2014 1/2",
                                   "detection error: backend unavailable: engine could not start"}));
    // The configured wait is an hour, so an event within 300 ms could only come from a retry
    // without a wait.
    EXPECT_EQ(w.next(std::chrono::milliseconds(300)), "");  // waits rather than retrying at once
    EXPECT_EQ(w.db.count("SELECT count(*) FROM detect_state"), 0);
    w.control->send({});
    EXPECT_EQ(w.next_n(4), (Strings{"scanning photos \u2014 1/2", "scanning photos \u2014 2/2",
                                   "detection up to date \u2014 2 items scanned", "DONE"}));
    w.stop();
    EXPECT_EQ(backends.loads, 3);
    EXPECT_EQ(w.db.column("SELECT status FROM detect_state ORDER BY item_id"), (Strings{"done", "done"}));
}

TEST(DetectWorker, BurstOfMessagesGivesOneExtraPass) {
    Worker w;
    w.install_all();
    w.db.add({.id = "a", .taken_at = 1});
    // Holds the first pass inside its image load until all five messages are queued. Without it
    // some could arrive after the pass had ended, and each might start a pass of its own.
    std::latch sent(1);
    std::atomic<int> loads = 0;
    w.on_load = [&](std::string_view) {
        // Only the first load waits; the count is raised by every load.
        if (loads++ == 0) sent.wait();
    };
    w.start();
    // Seeing this status first proves the pass has begun, so the messages cannot be used up before
    // it.
    EXPECT_EQ(w.next(), "scanning photos \u2014 1/1");
    for (int i = 0; i < 5; ++i) w.control->send({});
    sent.count_down();
    // The queued messages are taken together and start one pass, which finds "a" already done and
    // has nothing to scan.
    EXPECT_EQ(w.next_n(3), (Strings{"detection up to date \u2014 1 items scanned", "DONE", "detection up to date"}));
    EXPECT_EQ(w.next(std::chrono::milliseconds(300)), "");
    EXPECT_EQ(w.control->size(), 0u);
    w.stop();
}

TEST(DetectWorker, WaitEndsOnTimeOutAndOnClose) {
    Worker w;
    w.install_all();
    w.setup.wait = std::chrono::milliseconds(10);
    w.start();
    // No message is sent here, so the second status can only come from the 10 ms wait running out.
    EXPECT_EQ(w.next_n(2), (Strings{"detection up to date", "detection up to date"}));
    w.stop();  // returns: closing the channel ends the thread during its wait

    // The function on its own: false means carry on with another pass, whether a message came or
    // the time ran out, and true means the channel is closed and the thread should end.
    common::Channel<dw::Wake> ch;
    ch.send({});
    ch.send({});
    EXPECT_FALSE(dw::wait_for_wake(ch, std::chrono::milliseconds(1)));
    // One call took both messages, which is what turns a burst into a single pass.
    EXPECT_EQ(ch.size(), 0u);
    EXPECT_FALSE(dw::wait_for_wake(ch, std::chrono::milliseconds(1)));
    ch.close();
    // Would block for an hour if a closed channel did not end the wait at once.
    EXPECT_TRUE(dw::wait_for_wake(ch, std::chrono::hours(1)));
}

// No model files are installed, so each pass has to call ensure before it can load a detector.
TEST(DetectWorker, FailedDownloadIsRetriedAfterTheWait) {
    Worker w;
    int calls = 0;
    w.setup.ensure = [&](const std::filesystem::path&, vision::models::ModelKind kind,
                         const vision::models::ProgressFn& progress) -> std::expected<void, vision::VisionError> {
        ++calls;
        // The same progress is reported twice, 50 of 100, but one "50%" status is expected: a
        // repeated percentage is not sent again.
        progress(50, 100);
        progress(50, 100);
        return std::unexpected(vision::VisionError::placeholder_model(std::string(vision::models::ModelKind::name(kind))));
    };
    w.start();
    const std::string failed =
        "model download failed (face-detect): model pack face-detect still has placeholder URL or SHA-256 \u2014 "
        "retrying in 60s";
    EXPECT_EQ(w.next_n(2), (Strings{"downloading face-detect models \u2014 50%", failed}));
    w.control->send({});
    EXPECT_EQ(w.next_n(2), (Strings{"downloading face-detect models \u2014 50%", failed}));
    w.stop();
    // One call a pass. Had the thread gone on to the other kinds after the failure, there would be
    // more.
    EXPECT_EQ(calls, 2);  // stops at the first kind that fails; nothing was scanned
}

// A detector that cannot be loaded at the start, or a replica that cannot be opened, is final: the
// thread reports it and returns instead of waiting for a retry.
TEST(DetectWorker, UnloadableModelsOrReplicaEndTheThread) {
    {
        Worker w;
        w.install_all();
        w.setup.load = [](const std::filesystem::path&) -> std::expected<pixorafe::ingest::detect::Detector,
                                                                       vision::VisionError> {
            return std::unexpected(vision::VisionError::backend("cannot parse model"));
        };
        w.start();
        EXPECT_EQ(w.next().rfind("detection unavailable: ", 0), 0u);
        // The control channel is still open here, so this join returns only if the thread ended
        // without being told to.
        w.thread.join();  // ends by itself
    }
    {
        Worker w;
        w.install_all();
        // SQLite creates a missing database file but not a missing folder, so opening this path
        // fails.
        w.setup.replica_path = w.db.dir / "no-such-folder" / "replica.sqlite";
        w.start();
        EXPECT_EQ(w.next().rfind("detection unavailable: sqlite: ", 0), 0u);
        w.thread.join();
    }
}

// Calls the helpers directly and never starts the thread, which the destructor allows for.
TEST(DetectWorker, InstalledKindsAndModelFiles) {
    Worker w;
    EXPECT_TRUE(dw::installed_kinds(w.models).empty());
    const auto files = dw::all_model_files();
    ASSERT_FALSE(files.empty());
    EXPECT_EQ(files.front().first, std::string(vision::models::ModelKind::files(vision::models::ModelKind::FaceDetect)[0].name));
    // Writes the files of one kind only, so that kind is listed as installed while the check for
    // all models still says no. A one-byte file is enough for both helpers.
    for (const auto& f : vision::models::ModelKind::files(vision::models::ModelKind::Objects))
        std::ofstream(w.models / std::string(f.name)) << "x";
    EXPECT_EQ(dw::installed_kinds(w.models), (std::vector<vision::models::ModelKind>{vision::models::ModelKind::Objects}));
    EXPECT_FALSE(dw::all_models_installed(w.models));
    w.install_all();
    EXPECT_TRUE(dw::all_models_installed(w.models));
}

}  // namespace
