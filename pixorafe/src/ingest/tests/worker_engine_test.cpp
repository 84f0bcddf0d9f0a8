// The detection thread on the real engine child (ONNX Runtime in node) with generated models,
// whose child is killed in the middle of a pass.

#include <csignal>
#include <fstream>

#include "engine_children.hpp"
#include "tiny_models.hpp"
#include "worker_support.hpp"

namespace {

using namespace detect_test;
using Strings = std::vector<std::string>;
using vision::models::ModelKind;

void write_model(const std::filesystem::path& dir, ModelKind kind, const std::string& bytes) {
    std::ofstream(dir / std::string(ModelKind::files(kind)[0].name), std::ios::binary) << bytes;
}

// Kills the engine child and waits until it has died (it stays a zombie for its owner to reap).
void kill_engine() {
    auto children = vision_test::engine_children();
    ASSERT_EQ(children.size(), 1u);
    ASSERT_EQ(::kill(children[0], SIGKILL), 0);
    for (int i = 0; i < 2000 && !vision_test::engine_children().empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(vision_test::engine_children().empty());
}

TEST(DetectWorkerEngine, AKilledEngineLeavesNoItemFailed) {
    Worker w;
    write_model(w.models, ModelKind::FaceDetect, vision_test::scrfd_model());
    write_model(w.models, ModelKind::FaceEmbed, vision_test::embed_model(512, 0.5f));
    write_model(w.models, ModelKind::Objects, vision_test::yolox_model());
    w.setup.load = dw::load_detector;
    w.db.add({.id = "a", .taken_at = 60});
    w.db.add({.id = "b", .taken_at = 50});
    w.db.add({.id = "c", .taken_at = 40, .thumb = "kill"});
    w.db.add({.id = "d", .taken_at = 30});
    // Pictures that are the items' own fault: a buffer short of its size, and no pixels at all.
    w.db.add({.id = "short", .taken_at = 20, .thumb = "short"});
    w.db.add({.id = "empty", .taken_at = 10, .thumb = "empty"});
    bool killed = false;
    w.setup.loader = [&](std::string_view, std::string_view hash) -> std::optional<media::RgbaImage> {
        if (hash == "kill" && !killed) {
            killed = true;
            kill_engine();
        }
        if (hash == "empty") return media::RgbaImage{{}, 0, 0};
        auto im = image(320, 320);
        if (hash == "short") im.pixels.resize(im.pixels.size() - 4);
        return im;
    };
    w.start();
    EXPECT_EQ(w.next_n(8), (Strings{"scanning photos \u2014 1/6", "scanning photos \u2014 2/6", "scanning photos \u2014 3/6",
                                   "scanning photos \u2014 4/6", "scanning photos \u2014 5/6", "scanning photos \u2014 6/6",
                                   "detection up to date \u2014 3 items scanned", "DONE"}));
    EXPECT_TRUE(killed);
    // The item under way when the engine died was not recorded.
    EXPECT_EQ(w.db.column("SELECT item_id || ' ' || status FROM detect_state ORDER BY item_id"),
              (Strings{"a done", "b done", "d done", "empty failed", "short failed"}));
    w.control->send({});
    EXPECT_EQ(w.next_n(3), (Strings{"scanning photos \u2014 1/1", "detection up to date \u2014 1 items scanned", "DONE"}));
    w.stop();
    EXPECT_EQ(w.db.column("SELECT item_id || ' ' || status FROM detect_state ORDER BY item_id"),
              (Strings{"a done", "b done", "c done", "d done", "empty failed", "short failed"}));
    // Every detected item has its face and its labels.
    EXPECT_EQ(w.db.column("SELECT item_id || ' ' || count(*) FROM item_faces GROUP BY item_id ORDER BY item_id"),
              (Strings{"a 1", "b 1", "c 1", "d 1"}));
    EXPECT_EQ(w.db.column("SELECT item_id || ' ' || group_concat(label) FROM (SELECT * FROM item_labels ORDER BY label) "
                          "GROUP BY item_id ORDER BY item_id"),
              (Strings{"a dog,food", "b dog,food", "c dog,food", "d dog,food"}));
}

// A scripted engine child: greets, loads every model, and exits on the first run it is asked for,
// as a child that runs out of memory or is killed does.
constexpr const char* EXITS_ON_RUN =
    "process.stdout.write(Buffer.from([5, 0, 0, 0, 0, 0, 0, 0, 0]));\n"
    "let buf = Buffer.alloc(0), id = 1;\n"
    "process.stdin.on('data', (c) => {\n"
    "  buf = Buffer.concat([buf, c]);\n"
    "  while (buf.length >= 4 && buf.length >= 4 + buf.readUInt32LE(0)) {\n"
    "    const op = buf[4];\n"
    "    buf = buf.subarray(4 + buf.readUInt32LE(0));\n"
    "    if (op === 2) process.exit(3);\n"
    "    const a = Buffer.alloc(9); a.writeUInt32LE(5, 0); a.writeUInt32LE(id++, 5);\n"
    "    process.stdout.write(a);\n"
    "  }\n"
    "});\n";

TEST(DetectWorkerEngine, AnEngineThatFailsOnEveryRunLeavesEveryItemPending) {
    struct Case {
        const char* name;
        const char* script;         // a scripted engine in place of the real one, if any
        std::string face_model;     // the face detector it is given
        const char* error;          // how the pass ends
    } cases[] = {
        {"the child exits", EXITS_ON_RUN, vision_test::scrfd_model(),
         "detection error: backend unavailable: onnxruntime run: engine exited ("},
        {"the runtime is out of memory", nullptr, vision_test::unallocatable_model(),
         "detection error: backend unavailable: onnxruntime run: engine exited (out of memory: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Worker w;
        write_model(w.models, ModelKind::FaceDetect, c.face_model);
        write_model(w.models, ModelKind::FaceEmbed, vision_test::embed_model(512, 0.5f));
        write_model(w.models, ModelKind::Objects, vision_test::yolox_model());
        const auto engine = w.db.dir / "engine";
        std::optional<vision_test::EngineDirOverride> over;
        if (c.script) {
            std::filesystem::create_directories(engine);
            std::ofstream(engine / "engine.mjs") << c.script;
            over.emplace(engine);
        }
        w.setup.load = dw::load_detector;
        for (const char* id : {"a", "b", "c", "d"}) w.db.add({.id = id, .taken_at = 10});
        w.setup.loader = [](std::string_view, std::string_view) -> std::optional<media::RgbaImage> { return image(64, 64); };
        w.start();
        for (unsigned pass = 1; pass <= dw::ENGINE_LOSSES_PER_ITEM + 1; ++pass) {
            if (pass > 1) w.control->send({});
            auto got = w.next_n(3);
            EXPECT_EQ((Strings{got[0], got[1]}), (Strings{"scanning photos \u2014 1/4", "scanning photos \u2014 2/4"}));
            EXPECT_TRUE(got[2].starts_with(c.error)) << got[2];
        }
        w.stop();
        EXPECT_EQ(w.db.count("SELECT count(*) FROM detect_state"), 0);
    }
}

}  // namespace
