// Detection of one item and its stored results, on real replica files.

#include <cmath>
#include <limits>

#include "detect_support.hpp"

namespace {

using namespace detect_test;
using namespace pixorafe::ingest::detect;
using vision::VisionError;

// The revision the detectors here are loaded with; rows under "rev-b" play another model set.
constexpr const char* REV = "rev-a";

// The detector owns the back end. The pointer in fake is taken before the move so that a test can
// still script it, and it is good only while the detector lives.
Detector make_detector(FakeBackend*& fake, std::string rev = REV) {
    auto b = std::make_unique<FakeBackend>();
    fake = b.get();
    return Detector{std::move(rev), std::move(b)};
}

// An item is pending when it has a thumbnail, is not deleted and has no state row under the asked
// revision. A failed row counts as much as a done one, so neither item comes back, while
// "otherrev" does because its row belongs to rev-b. The newest comes first: 95, 50, 50, 10. The
// tie at 50 goes by id, and "b" is inserted before "a" so that insertion order cannot pass for it.
TEST(ScanPending, FiltersAndOrders) {
    ReplicaDir db;
    db.add({.id = "old", .taken_at = 10});
    db.add({.id = "b", .taken_at = 50, .preview = "p"});
    db.add({.id = "a", .taken_at = 50});
    db.add({.id = "nothumb", .taken_at = 99, .thumb = std::nullopt});
    db.add({.id = "deleted", .taken_at = 98, .deleted_at = 5});
    db.add({.id = "done", .taken_at = 97});
    db.add({.id = "failed", .taken_at = 96});
    db.add({.id = "otherrev", .taken_at = 95});
    ASSERT_TRUE(set_state(db.r(), "done", REV, "done"));
    ASSERT_TRUE(set_state(db.r(), "failed", REV, "failed"));
    ASSERT_TRUE(set_state(db.r(), "otherrev", "rev-b", "done"));
    // A state row for an item without a thumbnail never brings it back.
    ASSERT_TRUE(set_state(db.r(), "nothumb", "rev-b", "done"));

    auto p = scan_pending(db.r(), REV);
    ASSERT_TRUE(p);
    std::vector<PendingItem> want = {
        {"otherrev", "t", std::nullopt}, {"a", "t", std::nullopt}, {"b", "t", "p"}, {"old", "t", std::nullopt}};
    EXPECT_EQ(*p, want);
}

TEST(StoredResults, BoxTextEmbeddingAndLabels) {
    // Floats are widened to double and written with the digits that double needs, so 0.1f shows as
    // 0.10000000149011612, and whole numbers keep their ".0". NaN and infinity have no JSON number
    // and become null.
    EXPECT_EQ(box_text({10, 20, 30.5f, 40}), "[10.0,20.0,30.5,40.0]");
    EXPECT_EQ(box_text({0.1f, std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::infinity(), 0}),
              "[0.10000000149011612,null,null,0.0]");

    // 512 floats of four bytes make 2048. The values are multiples of a quarter, exact in a float,
    // so the round trip can be compared with ==.
    std::vector<float> v(512);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(i) * 0.5f - 3.25f;
    auto blob = embedding_to_blob(v);
    ASSERT_EQ(blob.size(), 2048u);
    EXPECT_EQ(blob[0], 0x00);
    EXPECT_EQ(blob[3], 0xC0);  // -3.25f = 0xC0500000, little-endian
    // 2050 bytes hold 512 whole floats and two left over, which are ignored; the three bytes below
    // hold no whole float and give an empty vector.
    blob.push_back(1);
    blob.push_back(2);
    EXPECT_EQ(embedding_from_blob(blob), v);
    EXPECT_TRUE(embedding_from_blob(std::vector<unsigned char>{1, 2, 3}).empty());

    // One row a label with its highest score: person keeps 0.9 over 0.6. "persona" stays a label
    // of its own although it begins with "person".
    auto labels = reduce_labels({{"person", 0.6f}, {"dog", 0.8f}, {"person", 0.9f}, {"persona", 0.1f}, {"dog", NAN}});
    std::vector<LabelRow> want = {{"dog", NAN}, {"person", 0.9f}, {"persona", 0.1f}};
    ASSERT_EQ(labels.size(), 3u);
    // NaN is not equal to itself, so this row is tested with isnan instead of against want[0].
    EXPECT_TRUE(std::isnan(labels[0].score));  // NaN sorts above every number
    EXPECT_EQ(labels[1], want[1]);
    EXPECT_EQ(labels[2], want[2]);
}

TEST(StoredResults, RoundTripOnReplica) {
    ReplicaDir db;
    FakeBackend* fake = nullptr;
    auto det = make_detector(fake);
    fake->faces = {face({10, 20, 30.5f, 40}), face({0.1f, 1, 2, 3})};
    fake->objects = {{"person", 0.9f}, {"person", 0.6f}, {"dog", 0.8f}};
    // The blank block is dropped, but the next one keeps its place in the list, index 1, and its
    // trailing space.
    fake->texts = {{"   ", {1, 1, 1, 1}, 0.9f}, {"Exit ", {2, 2, 2, 2}, 0.9f}};
    auto thumb = image(), preview = image(8, 8);
    auto run = run_detections("item", REV, thumb, &preview, det);
    // There are two layers to check: the outer one is empty after an error, the inner one when the
    // item was skipped.
    ASSERT_TRUE(run && *run);
    ASSERT_TRUE(store_detections(db.r(), **run));

    EXPECT_EQ(db.column("SELECT box FROM item_faces ORDER BY face_idx"),
              (std::vector<std::string>{"[10.0,20.0,30.5,40.0]", "[0.10000000149011612,1.0,2.0,3.0]"}));
    EXPECT_EQ(db.column("SELECT length(embedding) FROM item_faces"), (std::vector<std::string>{"2048", "2048"}));
    // quote() turns NULL into the text 'NULL'; without it the whole concatenation would be NULL. A
    // fresh face thus has no person and rev 0.
    EXPECT_EQ(db.column("SELECT quote(person_id) || rev FROM item_faces"), (std::vector<std::string>{"NULL0", "NULL0"}));
    // SQLite writes a REAL here with 15 significant digits, so this text is shorter than the
    // stored value; the exact double is compared further down.
    EXPECT_EQ(db.column("SELECT label || ' ' || score FROM item_labels ORDER BY label"),
              (std::vector<std::string>{"dog 0.800000011920929", "person 0.899999976158142"}));
    EXPECT_EQ(db.column("SELECT block_idx || ':' || text FROM item_text"), (std::vector<std::string>{"1:Exit "}));

    auto back = load_detections(db.r(), "item", REV);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->faces, (**run).faces);
    EXPECT_EQ(back->labels, (std::vector<LabelRow>{{"dog", 0.8f}, {"person", 0.9f}}));
    // Widening 0.9f gives exactly this double, so the score went through the database without
    // rounding.
    EXPECT_EQ(static_cast<double>(back->labels[1].score), 0.8999999761581421);
    EXPECT_EQ(back->texts, (std::vector<TextRow>{{1, "[2.0,2.0,2.0,2.0]", "Exit "}}));

    // Storing again under the same revision replaces everything; another revision's rows stay.
    ItemDetections other{"item", "rev-b", {{0, "[1.0,1.0,1.0,1.0]", {1.0f}}}, {}, {}};
    ASSERT_TRUE(store_detections(db.r(), other));
    // Only a label is given this time, so the earlier faces and text of rev-a must go although
    // nothing takes their place.
    ItemDetections empty{"item", REV, {}, {{"cat", 0.5f}}, {}};
    ASSERT_TRUE(store_detections(db.r(), empty));
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM item_faces WHERE model_rev = 'rev-a'"), 0);
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM item_faces WHERE model_rev = 'rev-b'"), 1);
    EXPECT_EQ(db.column("SELECT label FROM item_labels WHERE model_rev = 'rev-a'"), (std::vector<std::string>{"cat"}));
    // No revision filter is needed: the one text row was rev-a's, and the rev-b store had none.
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM item_text"), 0);
}

// A store removes the old rows of its revision before it is known whether the new ones go in, so a
// late failure must bring the old ones back. The trigger is TEMP and so belongs to this connection
// alone; the store has to run on db.r() to meet it.
TEST(StoredResults, FailingInsertRollsBackAndEarlierRowsStay) {
    ReplicaDir db;
    ItemDetections first{"item", REV, {{0, "[0.0,0.0,1.0,1.0]", {1.0f}}}, {{"dog", 0.5f}}, {}};
    ASSERT_TRUE(store_detections(db.r(), first));
    // The third INSERT of the next store fails.
    db.exec(
        "CREATE TEMP TRIGGER third BEFORE INSERT ON item_labels WHEN NEW.label = 'boom' "
        "BEGIN SELECT RAISE(ABORT, 'third insert refused'); END");
    // Two faces go in before the label "boom" is refused, so there is real work to undo.
    ItemDetections second{"item", REV, {{0, "[5.0,5.0,1.0,1.0]", {0.5f}}, {1, "[6.0,6.0,1.0,1.0]", {0.5f}}},
                          {{"boom", 0.5f}}, {}};
    auto r = store_detections(db.r(), second);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), DetectError::Kind::Sqlite);
    EXPECT_NE(r.error().message().find("sqlite: third insert refused"), std::string::npos) << r.error().message();
    // RAISE(ABORT) undoes only the failing statement and leaves the transaction open;
    // store_detections has to roll back itself, or the connection would stay inside it.
    EXPECT_FALSE(db.r().conn().in_transaction());
    auto back = load_detections(db.r(), "item", REV);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->faces, first.faces);
    EXPECT_EQ(back->labels, first.labels);
}

TEST(StoredResults, StateAndCountDone) {
    ReplicaDir db;
    // A time before 1970 is stored as 0, not as -100.
    common::ManualClock before_epoch(std::chrono::system_clock::time_point{std::chrono::seconds{-100}});
    common::ManualClock clock;
    ASSERT_TRUE(set_state(db.r(), "x", REV, "failed", before_epoch));
    EXPECT_EQ(db.column("SELECT status || detected_at FROM detect_state"), (std::vector<std::string>{"failed0"}));
    // The same item and revision share one row: "failed" at 0 becomes "done" at the clock's
    // 1700000000.
    ASSERT_TRUE(set_state(db.r(), "x", REV, "done", clock));
    ASSERT_TRUE(set_state(db.r(), "x", "rev-b", "done", clock));
    ASSERT_TRUE(set_state(db.r(), "y", REV, "failed", clock));
    EXPECT_EQ(db.column("SELECT status || detected_at FROM detect_state WHERE item_id = 'x' AND model_rev = 'rev-a'"),
              (std::vector<std::string>{"done1700000000"}));
    // Rows are counted, not items: x is done under both revisions, which makes 2, and y failed.
    EXPECT_EQ(count_done(db.r()), 2);
    // Without the table the count is 0 instead of an error.
    db.exec("DROP TABLE detect_state");
    EXPECT_EQ(count_done(db.r()), 0);
}

// The detector checks picture and face before it passes them on. The call counter is the proof: a
// refused call leaves it at 0, an accepted one raises it to 1.
TEST(GuardedCalls, CheckedBeforeTheBackEnd) {
    FakeBackend* fake = nullptr;
    auto det = make_detector(fake);
    auto good = image();
    // One byte short of the 4 * 4 * 4 = 64 that this size needs.
    media::RgbaImage bad{std::vector<std::uint8_t>(63), 4, 4};
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* name;
        media::RgbaImage img;
        vision::FaceDetection f;
        std::optional<std::string> error;  // message, or success
    };
    // The error text says "positive", yet a score of 0 passes and only a negative one is refused.
    // Sizes of -2 and -5 multiply to +10, so the sign of the product alone would let them through.
    // NaN passes because comparisons with it are false; a rewrite that turns the conditions round
    // would change that.
    const Case cases[] = {
        {"buffer mismatch", bad, face({0, 0, 1, 1}), "invalid image buffer"},
        {"negative score", good, face({0, 0, 1, 1}, -0.1f), "face must have positive score and area"},
        {"zero area", good, face({0, 0, 0, 5}), "face must have positive score and area"},
        {"negative width", good, face({0, 0, -2, -5}), "face must have positive score and area"},
        {"NaN score", good, face({0, 0, 1, 1}, nan), std::nullopt},
        {"NaN size", good, face({0, 0, nan, 1}), std::nullopt},
        {"zero score", good, face({0, 0, 1, 1}, 0.0f), std::nullopt},
    };
    for (const auto& c : cases) {
        fake->calls = 0;
        auto r = det.embed_face(c.img, c.f);
        if (c.error) {
            ASSERT_FALSE(r) << c.name;
            EXPECT_NE(r.error().message().find(*c.error), std::string::npos) << c.name << ": " << r.error().message();
            EXPECT_EQ(fake->calls, 0) << c.name;
        } else {
            EXPECT_TRUE(r) << c.name;
            EXPECT_EQ(fake->calls, 1) << c.name;
        }
    }
    fake->calls = 0;
    EXPECT_FALSE(det.detect_faces(bad));
    EXPECT_FALSE(det.detect_objects(bad));
    auto t = det.recognize_text(bad);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().kind(), VisionError::Kind::InvalidImageBuffer);
    EXPECT_EQ(t.error().expected(), 64u);
    EXPECT_EQ(t.error().actual(), 63u);
    EXPECT_EQ(fake->calls, 0);
}

// A model that is not installed or a back end that is unavailable skips the item, which may work
// later; other vision errors fail it. An item with no faces is an ordinary success.
TEST(RunDetections, ErrorsSkipsAndMismatch) {
    auto thumb = image(), preview = image();
    struct Case {
        const char* name;
        std::function<void(FakeBackend&)> setup;
        enum { Ok, Skipped, Failed } want;
        std::string text;
    };
    const Case cases[] = {
        {"not installed", [](FakeBackend& f) { f.object_error = VisionError::model_not_installed("objects", "/m"); },
         Case::Skipped, ""},
        {"unavailable", [](FakeBackend& f) { f.text_error = VisionError::backend_unavailable("gone"); }, Case::Skipped,
         ""},
        {"backend error", [](FakeBackend& f) { f.embed_error = VisionError::backend("bad tensor"); }, Case::Failed,
         "vision: "},
        {"bad face", [](FakeBackend& f) { f.faces = {face({0, 0, 0, 0})}; }, Case::Failed,
         "vision: invalid input: face must have positive score and area"},
        {"no faces", [](FakeBackend& f) { f.faces.clear(); }, Case::Ok, ""},
    };
    // Each case gets its own detector with one good face and one label, and setup then changes a
    // single thing. The face has to be there for embed_error to be met at all.
    for (const auto& c : cases) {
        FakeBackend* fake = nullptr;
        auto det = make_detector(fake);
        fake->faces = {face({1, 1, 2, 2})};
        fake->objects = {{"cat", 0.7f}};
        c.setup(*fake);
        auto r = run_detections("i", REV, thumb, &preview, det);
        switch (c.want) {
            case Case::Ok:
                ASSERT_TRUE(r && *r) << c.name;
                EXPECT_TRUE((*r)->faces.empty());
                EXPECT_EQ((*r)->labels.size(), 1u);
                break;
            // Skipped is a success that holds nothing, unlike Failed, which holds an error.
            case Case::Skipped: ASSERT_TRUE(r && !*r) << c.name; break;
            case Case::Failed:
                ASSERT_FALSE(r) << c.name;
                EXPECT_EQ(r.error().kind(), DetectError::Kind::Vision);
                // rfind from position 0 returns 0 only when the message starts with the text; an
                // empty text would match anything.
                EXPECT_EQ(r.error().message().rfind(c.text, 0), 0u) << c.name << ": " << r.error().message();
        }
    }
    FakeBackend* fake = nullptr;
    auto det = make_detector(fake);
    // The revision is compared before any model runs, so the counter stays at 0. Otherwise results
    // of rev-a could be stored under rev-old.
    auto r = run_detections("i", "rev-old", thumb, nullptr, det);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "model revision mismatch: requested rev-old, loaded rev-a");
    EXPECT_EQ(fake->calls, 0);
    // Without a preview there is no text run.
    fake->texts = {{"Hello", {0, 0, 1, 1}, 1.0f}};
    auto no_preview = run_detections("i", REV, thumb, nullptr, det);
    ASSERT_TRUE(no_preview && *no_preview);
    EXPECT_TRUE((*no_preview)->texts.empty());
}

TEST(DetectItem, SkipsWithoutThumbnailAndGoesOnWithoutPreview) {
    ReplicaDir db;
    FakeBackend* fake = nullptr;
    auto det = make_detector(fake);
    fake->texts = {{"Hello", {0, 0, 1, 1}, 1.0f}};
    std::vector<std::string> asked;
    // Each request is noted before it is answered, so the list below also shows the ones that
    // found no picture.
    ImageLoader loader = [&](std::string_view cls, std::string_view hash) -> std::optional<media::RgbaImage> {
        asked.push_back(std::string(cls) + ":" + std::string(hash));
        if (hash == "missing") return std::nullopt;
        return image();
    };
    auto skipped = detect_item(db.r(), det, loader, {"a", "missing", "p"});
    EXPECT_EQ(skipped.kind, DetectOutcome::Kind::Skipped);
    auto no_preview = detect_item(db.r(), det, loader, {"b", "t", "missing"});
    EXPECT_EQ(no_preview.kind, DetectOutcome::Kind::Stored);
    auto full = detect_item(db.r(), det, loader, {"c", "t", "p"});
    EXPECT_EQ(full.kind, DetectOutcome::Kind::Stored);
    // Item a asks for its thumbnail only: with that gone, its preview is not fetched. Items b and
    // c ask for the thumbnail first, then the preview.
    EXPECT_EQ(asked, (std::vector<std::string>{"thumb:missing", "thumb:t", "preview:missing", "thumb:t", "preview:p"}));
    // Item b is stored too, but without a preview it has no text row.
    EXPECT_EQ(db.column("SELECT item_id FROM item_text"), (std::vector<std::string>{"c"}));
    EXPECT_EQ(db.count("SELECT COUNT(*) FROM detect_state"), 0);  // states are the thread's to write
}

TEST(ModelsDir, EnvironmentTable) {
    struct Case {
        const char* vision;
        const char* home;
        std::filesystem::path want;
    };
    // VISION_MODELS_DIR comes first if it is valid UTF-8 and not blank, then .cache/vision-models
    // under HOME by the same test, then "models" under the data folder. A blank or unreadable
    // value counts as unset and falls through to the next.
    const Case cases[] = {
        {"/models/x", "/home/u", "/models/x"},
        {" /models/y ", "/home/u", " /models/y "},  // used untrimmed
        {"   ", "/home/u", "/home/u/.cache/vision-models"},
        {"/models/\xff", "/home/u", "/home/u/.cache/vision-models"},  // not valid UTF-8
        {nullptr, "/home/\xc3", "/data/models"},
        {nullptr, "/home/u", "/home/u/.cache/vision-models"},
        {nullptr, " \t", "/data/models"},
        {nullptr, nullptr, "/data/models"},
    };
    const char* saved_home = std::getenv("HOME");
    // Copied because setenv below may invalidate the pointer getenv gave.
    std::string home_copy = saved_home ? saved_home : "";
    for (const auto& c : cases) {
        if (c.vision) setenv("VISION_MODELS_DIR", c.vision, 1); else unsetenv("VISION_MODELS_DIR");
        if (c.home) setenv("HOME", c.home, 1); else unsetenv("HOME");
        EXPECT_EQ(models_dir("/data"), c.want) << (c.vision ? c.vision : "(unset)");
    }
    unsetenv("VISION_MODELS_DIR");
    // No else is needed: the last case has already left HOME unset.
    if (saved_home) setenv("HOME", home_copy.c_str(), 1);
}

}  // namespace
