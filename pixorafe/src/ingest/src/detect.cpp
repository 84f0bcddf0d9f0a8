/*
 * Runs the vision models over an item's thumbnail and preview and keeps the faces, labels and text
 * they find in the replica's SQLite tables, keyed by item and model revision. scan_pending lists
 * the items that have no detect_state row for a revision; detect_item loads one item's images and
 * passes them through run_detections into store_detections. set_state then takes the item off the
 * pending list, but detect_item does not call it, so the code driving the loop has to. The
 * Detector methods check each picture before the back end sees it and note on the Detector when
 * the back end has become unavailable, which detect_item reports with a skipped item.
 */
#include "pixorafe/ingest/detect.hpp"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "encoding/encoding.hpp"
#include "encoding/utf8.hpp"
#include "json/writer.hpp"

namespace pixorafe::ingest::detect {

using sqlite_migrate::SqliteFailure;
using sync::replica::Replica;
using vision::VisionError;

// Keeps SQLite's result code beside the text, so that a caller can tell failures apart without
// parsing the message.
DetectError DetectError::sqlite(const SqliteFailure& f) {
    DetectError e(Kind::Sqlite, f.text());
    e.code_ = f.code;
    return e;
}
DetectError DetectError::vision(const VisionError& v) { return DetectError(Kind::Vision, v.message()); }
// The requested revision travels in the general detail text and only the loaded one has a field of
// its own; message() relies on that split.
DetectError DetectError::revision_mismatch(std::string requested, std::string loaded) {
    DetectError e(Kind::ModelRevisionMismatch, std::move(requested));
    e.loaded_ = std::move(loaded);
    return e;
}
std::string DetectError::message() const {
    switch (kind_) {
        case Kind::Sqlite: return fmt::format("sqlite: {}", detail_);
        case Kind::Vision: return fmt::format("vision: {}", detail_);
        case Kind::ModelRevisionMismatch:
            return fmt::format("model revision mismatch: requested {}, loaded {}", detail_, loaded_);
    }
    // Each listed kind returns above, so this is reached only by a value outside the enumeration.
    return detail_;
}

namespace {

// Compares the buffer with the size that the picture claims, at four bytes a pixel: 100 by 50
// pixels must come with exactly 20000 bytes. A longer buffer is refused like a shorter one.
std::optional<VisionError> check_buffer(const RgbaImage& image) {
    // The 64-bit operand comes first so that the whole product is worked out in 64 bits.
    const std::uint64_t expected = std::uint64_t{image.width} * image.height * 4;
    if (expected != image.pixels.size())
        return VisionError::invalid_image_buffer(static_cast<std::size_t>(expected), image.pixels.size());
    return std::nullopt;
}

// Passes a back end's result through unchanged, but records on the detector that the back end
// became unavailable. The note is needed because run_detections turns that error into an empty
// result, which no longer says why the item was skipped. Nothing here clears the flag again, so
// later skips on the same detector report the loss too.
template <typename T>
T noting_loss(const Detector& d, T result) {
    if (!result && result.error().kind() == VisionError::Kind::BackendUnavailable) {
        d.backend_lost = true;
        d.lost_text = result.error().message();
    }
    return result;
}

}  // namespace

std::expected<std::vector<vision::FaceDetection>, VisionError> Detector::detect_faces(const RgbaImage& image) const {
    // The check comes before the back end is called, so a refused buffer is an error of this one
    // picture and never marks the back end as lost.
    if (auto e = check_buffer(image)) return std::unexpected(*e);
    return noting_loss(*this, backend->detect_faces(image));
}

std::expected<std::vector<float>, VisionError> Detector::embed_face(const RgbaImage& image,
                                                                    const vision::FaceDetection& face) const {
    if (auto e = check_buffer(image)) return std::unexpected(*e);
    // Negative sides are clamped first, since two of them would multiply to a positive area: -2 by
    // -3 would give 6, but gives 0 here. The side has to be std::max's first argument, because a
    // NaN there is returned as it is, while in second place it would turn into 0 and the face
    // would be refused.
    const float area = std::max(face.bbox.w, 0.0f) * std::max(face.bbox.h, 0.0f);
    // Written so that NaN comparisons come out false and let the face through.
    if (face.score < 0.0f || area <= 0.0f)
        return std::unexpected(VisionError::invalid_input("face must have positive score and area"));
    return noting_loss(*this, backend->embed_face(image, face));
}

std::expected<std::vector<vision::ObjectLabel>, VisionError> Detector::detect_objects(const RgbaImage& image) const {
    if (auto e = check_buffer(image)) return std::unexpected(*e);
    return noting_loss(*this, backend->detect_objects(image));
}

std::expected<std::vector<vision::TextBlock>, VisionError> Detector::recognize_text(const RgbaImage& image) const {
    if (auto e = check_buffer(image)) return std::unexpected(*e);
    return noting_loss(*this, backend->recognize_text(image));
}

// Writes a box as the bracketed list x, y, width, height, the form in which the box columns of
// item_faces and item_text hold it.
std::string box_text(const vision::BBox& b) {
    std::string out = "[";
    const float v[4] = {b.x, b.y, b.w, b.h};
    for (int i = 0; i < 4; ++i) {
        if (i) out += ',';
        out += json::format_double(static_cast<double>(v[i]));
    }
    out += ']';
    return out;
}

// Leaves one row per label, with its highest score, in label order. For example dog 0.4, cat 0.9,
// dog 0.7 becomes cat 0.9, dog 0.7.
std::vector<LabelRow> reduce_labels(std::vector<vision::ObjectLabel> labels) {
    std::stable_sort(labels.begin(), labels.end(), [](const vision::ObjectLabel& a, const vision::ObjectLabel& b) {
        if (a.label != b.label) return a.label < b.label;
        // The arguments are swapped to put the higher score first within a label; the loop below
        // keeps the first of each run and depends on this.
        return vision::total_less(b.score, a.score);
    });
    std::vector<LabelRow> out;
    for (auto& l : labels) {
        // Compares with the row already in the output, because the label of the previous input
        // element may have been moved out.
        if (!out.empty() && out.back().label == l.label) continue;
        out.push_back({std::move(l.label), l.score});
    }
    return out;
}

// Reads 32-bit floats stored lowest byte first, whatever the byte order of the machine; the bytes
// 00 00 80 3f give 1.0. Bytes left over after the last whole group of four are ignored, so 10
// bytes give 2 values.
std::vector<float> embedding_from_blob(std::span<const unsigned char> bytes) {
    std::vector<float> out(bytes.size() / 4);
    for (std::size_t i = 0; i < out.size(); ++i) {
        const unsigned char* p = bytes.data() + i * 4;
        // Each byte is widened to unsigned before shifting; as a plain int, a top byte of 0x80 or
        // more would not fit when shifted by 24.
        const std::uint32_t u = std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
                                std::uint32_t{p[3]} << 24;
        out[i] = std::bit_cast<float>(u);
    }
    return out;
}

// The inverse of embedding_from_blob. It copies bit patterns and rounds nothing, so a stored
// embedding reads back with the same values. Both functions must change together, or rows already
// stored become unreadable.
std::vector<unsigned char> embedding_to_blob(std::span<const float> values) {
    std::vector<unsigned char> out(values.size() * 4);
    for (std::size_t i = 0; i < values.size(); ++i) {
        const auto u = std::bit_cast<std::uint32_t>(values[i]);
        out[i * 4] = static_cast<unsigned char>(u);
        out[i * 4 + 1] = static_cast<unsigned char>(u >> 8);
        out[i * 4 + 2] = static_cast<unsigned char>(u >> 16);
        out[i * 4 + 3] = static_cast<unsigned char>(u >> 24);
    }
    return out;
}

// Lists undeleted items with a thumbnail that have no detect_state row for this revision, most
// recently taken first and by id among equal times. The status of a row is not looked at, so any
// recorded state takes the item off the list, while a new revision brings every such item back.
std::expected<std::vector<PendingItem>, SqliteFailure> scan_pending(Replica& replica, std::string_view model_rev) {
    auto st = replica.conn().prepare(
        "SELECT id, thumb_hash, preview_hash FROM items "
        "WHERE deleted_at IS NULL AND thumb_hash IS NOT NULL "
        "AND id NOT IN (SELECT item_id FROM detect_state WHERE model_rev = ?) "
        "ORDER BY taken_at DESC, id");
    if (!st) return std::unexpected(st.error());
    if (auto b = st->bind(1, model_rev); !b) return std::unexpected(b.error());
    std::vector<PendingItem> out;
    for (;;) {
        auto row = st->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        out.push_back({st->get_text("id"), st->get_text("thumb_hash"), st->get_opt_text("preview_hash")});
    }
    return out;
}

constexpr char STILL_LISTED[] = "SELECT 1 FROM items WHERE id = ? AND deleted_at IS NULL";

// Answers false only when the query ran and found no undeleted item of that id. A failure to
// prepare, bind or step counts as still listed, so a database error is not mistaken for a
// deletion.
bool still_listed(Replica& replica, std::string_view item_id) {
    auto st = replica.cached(STILL_LISTED);
    if (!st) return true;
    if (auto b = (*st)->bind(1, item_id); !b) return true;
    auto row = (*st)->step();
    return !row || *row;
}

namespace {

// A missing model or an unavailable back end skips the item; any other vision error fails it.
bool is_skip(const VisionError& e) {
    return e.kind() == VisionError::Kind::ModelNotInstalled || e.kind() == VisionError::Kind::BackendUnavailable;
}

bool blank(std::string_view s) { return encoding::trim_white_space(s).empty(); }

}  // namespace

// Gathers all detections of one item in memory without touching the database. The result has three
// forms: detections, an empty optional when the item is to be skipped, or an error. One failing
// step discards what earlier steps found, so a partial set is never returned.
std::expected<std::optional<ItemDetections>, DetectError> run_detections(std::string_view item_id,
                                                                         std::string_view requested_rev,
                                                                         const RgbaImage& thumb,
                                                                         const RgbaImage* preview,
                                                                         const Detector& detector) {
    using Result = std::expected<std::optional<ItemDetections>, DetectError>;
    // Checked before any model runs, since rows are filed under the requested revision and must
    // not hold another model set's output.
    if (requested_rev != detector.model_rev)
        return std::unexpected(DetectError::revision_mismatch(std::string(requested_rev), detector.model_rev));
    auto vision_failure = [](const VisionError& e) -> Result {
        if (is_skip(e)) return std::optional<ItemDetections>{};
        return std::unexpected(DetectError::vision(e));
    };

    ItemDetections d;
    d.item_id = std::string(item_id);
    d.model_rev = std::string(requested_rev);

    auto faces = detector.detect_faces(thumb);
    if (!faces) return vision_failure(faces.error());
    // A face's index is its position in the back end's list. Every face needs an embedding; a
    // single one that cannot be embedded ends the whole run.
    for (std::size_t i = 0; i < faces->size(); ++i) {
        auto emb = detector.embed_face(thumb, (*faces)[i]);
        if (!emb) return vision_failure(emb.error());
        d.faces.push_back({static_cast<std::uint32_t>(i), box_text((*faces)[i].bbox), std::move(*emb)});
    }

    auto objects = detector.detect_objects(thumb);
    if (!objects) return vision_failure(objects.error());
    d.labels = reduce_labels(std::move(*objects));

    // Text is read from the preview only, while faces and labels come from the thumbnail. Without
    // a preview the item still succeeds, with no text rows.
    if (preview) {
        auto blocks = detector.recognize_text(*preview);
        if (!blocks) return vision_failure(blocks.error());
        for (std::size_t j = 0; j < blocks->size(); ++j) {
            auto& b = (*blocks)[j];
            // Blank blocks are dropped but the others keep their original index: of the blocks
            // "A", " " and "B", the first and last are stored as 0 and 2. Stored indexes may
            // therefore have gaps.
            if (blank(b.text)) continue;
            d.texts.push_back({static_cast<std::uint32_t>(j), box_text(b.bbox), std::move(b.text)});
        }
    }
    return std::optional<ItemDetections>(std::move(d));
}

namespace {

// Runs fn inside BEGIN IMMEDIATE; any failure after BEGIN rolls the whole transaction back.
template <typename Fn>
std::expected<void, SqliteFailure> in_immediate(sqlite_migrate::Connection& conn, Fn&& fn) {
    if (auto b = conn.exec("BEGIN IMMEDIATE"); !b) return b;
    auto r = fn();
    // COMMIT's own result replaces the callback's, so a failed commit takes the same rollback path
    // as a failed statement.
    if (r) r = conn.exec("COMMIT");
    if (!r) {
        // SQLite ends the transaction by itself on some errors, and a ROLLBACK would then fail,
        // hence the question first. The rollback's result is dropped so that the caller sees the
        // original error.
        if (conn.in_transaction()) (void)conn.exec("ROLLBACK");
        return r;
    }
    return {};
}

// Runs a cached statement and resets it at once, failed or not, because SQLite refuses new
// bindings on a statement that has been stepped and not reset. The insert loops bind the same
// statement once per row and need this.
std::expected<void, SqliteFailure> run_bound(sqlite_migrate::Statement& st) {
    auto r = st.run();
    (void)st.reset();
    return r;
}

}  // namespace

// The statements of a store, prepared once per connection (cached by address).
constexpr char DELETE_FACES[] = "DELETE FROM item_faces WHERE item_id = ? AND model_rev = ?";
constexpr char DELETE_LABELS[] = "DELETE FROM item_labels WHERE item_id = ? AND model_rev = ?";
constexpr char DELETE_TEXT[] = "DELETE FROM item_text WHERE item_id = ? AND model_rev = ?";
// A face starts without a person, so storing an item again also drops the person its faces had
// until the next clustering.
constexpr char INSERT_FACE[] =
    "INSERT INTO item_faces (item_id, model_rev, face_idx, box, embedding, person_id, rev) "
    "VALUES (?, ?, ?, ?, ?, NULL, 0)";
constexpr char INSERT_LABEL[] = "INSERT INTO item_labels (item_id, model_rev, label, score, rev) VALUES (?, ?, ?, ?, 0)";
constexpr char INSERT_TEXT[] =
    "INSERT INTO item_text (item_id, model_rev, block_idx, box, text, rev) VALUES (?, ?, ?, ?, ?, 0)";

// Replaces everything stored for the item under this revision, in one transaction: the old rows go
// first, then the new ones are inserted. An item with no detections thus ends with no rows,
// storing twice leaves no duplicates, and a failure midway keeps the previous set. Rows of other
// revisions stay as they are.
std::expected<void, DetectError> store_detections(Replica& replica, const ItemDetections& d) {
    auto& conn = replica.conn();
    auto r = in_immediate(conn, [&]() -> std::expected<void, SqliteFailure> {
        for (const char* sql : {DELETE_FACES, DELETE_LABELS, DELETE_TEXT}) {
            auto st = replica.cached(sql);
            if (!st) return std::unexpected(st.error());
            if (auto b = (*st)->bind_all(d.item_id, d.model_rev); !b) return b;
            if (auto x = (*st)->run(); !x) return x;
        }
        if (!d.faces.empty()) {
            auto st = replica.cached(INSERT_FACE);
            if (!st) return std::unexpected(st.error());
            for (const auto& f : d.faces) {
                const auto blob = embedding_to_blob(f.embedding);
                if (auto b = (*st)->bind_all(d.item_id, d.model_rev, static_cast<std::int64_t>(f.face_idx), f.box); !b)
                    return b;
                // bind_all has filled the first four placeholders; the embedding is the fifth and
                // is bound separately as raw bytes.
                if (auto b = (*st)->bind_blob(5, blob.data(), blob.size()); !b) return b;
                if (auto x = run_bound(**st); !x) return x;
            }
        }
        if (!d.labels.empty()) {
            auto st = replica.cached(INSERT_LABEL);
            if (!st) return std::unexpected(st.error());
            for (const auto& l : d.labels) {
                if (auto b = (*st)->bind_all(d.item_id, d.model_rev, l.label, static_cast<double>(l.score)); !b)
                    return b;
                if (auto x = run_bound(**st); !x) return x;
            }
        }
        if (!d.texts.empty()) {
            auto st = replica.cached(INSERT_TEXT);
            if (!st) return std::unexpected(st.error());
            for (const auto& t : d.texts) {
                if (auto b = (*st)->bind_all(d.item_id, d.model_rev, static_cast<std::int64_t>(t.block_idx), t.box,
                                             t.text);
                    !b)
                    return b;
                if (auto x = run_bound(**st); !x) return x;
            }
        }
        return {};
    });
    if (!r) return std::unexpected(DetectError::sqlite(r.error()));
    return {};
}

// Reads back what store_detections wrote, faces and text blocks by index and labels by name. An
// item without rows gives empty lists and not an error, so the result alone does not tell whether
// detection ever ran.
std::expected<ItemDetections, DetectError> load_detections(Replica& replica, std::string_view item_id,
                                                           std::string_view model_rev) {
    auto& conn = replica.conn();
    ItemDetections d;
    d.item_id = std::string(item_id);
    d.model_rev = std::string(model_rev);
    // Runs one query bound to the item and revision and calls on_row for each row. The three calls
    // below are chained on r: after a failure the remaining queries are skipped and the first
    // error is reported.
    auto query = [&](const char* sql, auto&& on_row) -> std::expected<void, SqliteFailure> {
        auto st = conn.prepare(sql);
        if (!st) return std::unexpected(st.error());
        if (auto b = st->bind_all(item_id, model_rev); !b) return b;
        for (;;) {
            auto row = st->step();
            if (!row) return std::unexpected(row.error());
            if (!*row) return {};
            on_row(*st);
        }
    };
    auto r = query("SELECT face_idx, box, embedding FROM item_faces WHERE item_id = ? AND model_rev = ? ORDER BY face_idx",
                   [&](sqlite_migrate::Statement& st) {
                       const auto blob = st.get_blob("embedding");
                       d.faces.push_back({static_cast<std::uint32_t>(st.get_int("face_idx")), st.get_text("box"),
                                          embedding_from_blob(blob)});
                   });
    if (r)
        r = query("SELECT label, score FROM item_labels WHERE item_id = ? AND model_rev = ? ORDER BY label",
                  [&](sqlite_migrate::Statement& st) {
                      d.labels.push_back({st.get_text("label"), static_cast<float>(st.get_double("score"))});
                  });
    if (r)
        r = query("SELECT block_idx, box, text FROM item_text WHERE item_id = ? AND model_rev = ? ORDER BY block_idx",
                  [&](sqlite_migrate::Statement& st) {
                      d.texts.push_back({static_cast<std::uint32_t>(st.get_int("block_idx")), st.get_text("box"),
                                         st.get_text("text")});
                  });
    if (!r) return std::unexpected(DetectError::sqlite(r.error()));
    return d;
}

// Records the outcome for an item and revision, replacing a conflicting earlier row. Whatever the
// status, the row removes the item from scan_pending, so it should be written only once the item
// needs no further attempt.
std::expected<void, SqliteFailure> set_state(Replica& replica, std::string_view item_id, std::string_view model_rev,
                                             std::string_view status, const common::Clock& clock) {
    auto st = replica.conn().prepare(
        "INSERT OR REPLACE INTO detect_state (item_id, model_rev, status, detected_at) VALUES (?, ?, ?, ?)");
    if (!st) return std::unexpected(st.error());
    // A clock set before 1970 is stored as 0 and not as a negative time.
    const std::int64_t now = std::max<std::int64_t>(clock.unix_seconds(), 0);
    if (auto b = st->bind_all(item_id, model_rev, status, now); !b) return b;
    return st->run();
}

std::expected<void, SqliteFailure> set_state(Replica& replica, std::string_view item_id, std::string_view model_rev,
                                             std::string_view status) {
    return set_state(replica, item_id, model_rev, status, *common::system_clock());
}

// Counts the done rows of all revisions together, and answers 0 when the query fails, so 0 does
// not prove that nothing is done.
std::int64_t count_done(Replica& replica) {
    auto st = replica.conn().prepare("SELECT COUNT(*) AS n FROM detect_state WHERE status = 'done'");
    if (!st) return 0;
    auto row = st->step();
    if (!row || !*row) return 0;
    return st->get_int("n");
}

// Takes one pending item through loading, detection and storing, and reports the outcome without
// writing detect_state. A thumbnail that does not load skips the item.
DetectOutcome detect_item(Replica& replica, const Detector& detector, const ImageLoader& loader,
                          const PendingItem& item) {
    auto thumb = loader("thumb", item.thumb_hash);
    if (!thumb) return {DetectOutcome::Kind::Skipped, {}, false};
    std::optional<RgbaImage> preview;
    // A preview that is absent or does not load only costs the text recognition; the item goes on
    // with its thumbnail.
    if (item.preview_hash) preview = loader("preview", *item.preview_hash);
    auto run = run_detections(item.id, detector.model_rev, *thumb, preview ? &*preview : nullptr, detector);
    if (!run) return {DetectOutcome::Kind::Failed, run.error().message(), false};
    // The last field tells the caller that the back end is lost, which concerns the items after
    // this one as well.
    if (!*run) return {DetectOutcome::Kind::Skipped, detector.lost_text, false, detector.backend_lost};
    auto stored = store_detections(replica, **run);
    // A database that cannot be written now says nothing about the item: leave it pending.
    if (!stored) return {DetectOutcome::Kind::Failed, stored.error().message(), true};
    return {DetectOutcome::Kind::Stored, {}, false};
}

namespace {

// Gives a variable's value only when it is set, passes the UTF-8 check and is not blank, so an
// empty setting counts as unset and models_dir moves on to its next choice.
std::optional<std::string> usable_env(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    std::string s(v);
    if (encoding::utf8::check(s) || blank(s)) return std::nullopt;
    return s;
}

}  // namespace

// The first usable choice wins: VISION_MODELS_DIR as given, then the cache folder under HOME, then
// the given user folder. With HOME=/srv/app and no override the result is
// /srv/app/.cache/vision-models. The path is only put together here; nothing checks that it
// exists.
std::filesystem::path models_dir(const std::filesystem::path& user_dir) {
    if (auto v = usable_env("VISION_MODELS_DIR")) return std::filesystem::path(*v);
    if (auto h = usable_env("HOME")) return std::filesystem::path(*h) / ".cache" / "vision-models";
    return user_dir / "models";
}

}  // namespace pixorafe::ingest::detect
