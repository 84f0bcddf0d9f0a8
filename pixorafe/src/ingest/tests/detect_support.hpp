/*
 * Gives detection tests a database they can query with plain SQL and a back end whose answers they
 * choose. A test adds ItemSpec rows to a ReplicaDir, hands r() to the code under test, then reads
 * the tables through count() or column() on that same connection. FakeBackend is set up through
 * its public members, which may change between calls; a detection call returns its scripted error
 * if one is set, otherwise its scripted value. The ReplicaDir helpers report trouble as gtest
 * failures.
 */
#pragma once
// A real replica file in a temporary folder, items written straight into it, and a scripted
// vision back end.

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "pixorafe/ingest/detect.hpp"
#include "test_support.hpp"

namespace detect_test {

using pixorafe::sync::replica::Replica;

// Tests fill this with designated initialisers, which C++ wants in declaration order, so moving a
// member breaks them. An empty optional is bound as NULL.
struct ItemSpec {
    std::string id;
    std::int64_t taken_at = 0;
    std::optional<std::string> thumb = "t";
    std::optional<std::string> preview = std::nullopt;
    std::optional<std::int64_t> deleted_at = std::nullopt;
    std::optional<std::int64_t> tz = std::nullopt;
    std::optional<double> lat = std::nullopt, lon = std::nullopt;
};

// Member order matters: path is built from dir, and replica is destroyed before the folder object
// it lives in.
struct ReplicaDir {
    ingest_test::TempDir dir;
    std::filesystem::path path = dir / "replica.sqlite";
    std::unique_ptr<Replica> replica;

    ReplicaDir() { replica = open(); }
    // Each call opens a further Replica on the same file and gives it to the caller.
    std::unique_ptr<Replica> open() {
        auto r = pixorafe::sync::replica::open_replica(path);
        EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
        return std::make_unique<Replica>(std::move(*r));
    }
    Replica& r() { return *replica; }

    // A failed ASSERT returns from this helper only; the calling test goes on.
    void add(const ItemSpec& s) {
        auto st = replica->conn().prepare(
            "INSERT INTO items (id, owner, scope, rev, kind, taken_at, tz_offset_min, orig_hash, thumb_hash, "
            "preview_hash, placehash, lat, lon, deleted_at) VALUES (?, 'me', 'user/me', 1, 'photo', ?, ?, 'o', ?, ?, "
            "'', ?, ?, ?)");
        ASSERT_TRUE(st);
        // The order follows the question marks, not ItemSpec: tz precedes the hashes and
        // deleted_at comes last.
        ASSERT_TRUE(st->bind_all(s.id, s.taken_at, s.tz, s.thumb, s.preview, s.lat, s.lon, s.deleted_at));
        ASSERT_TRUE(st->run()) << replica->conn().failure().text();
    }
    void exec(const std::string& sql) { ASSERT_TRUE(replica->conn().exec(sql)) << replica->conn().failure().text(); }
    // Reads the first column of the first row, so the query must yield a row, as a bare COUNT(*)
    // does.
    std::int64_t count(const std::string& sql) {
        auto st = replica->conn().prepare(sql);
        EXPECT_TRUE(st);
        EXPECT_TRUE(st->step().value_or(false));
        return sqlite3_column_int64(st->raw(), 0);
    }
    // The first column of each row as text, so a length of 2048 comes back as "2048". A step that
    // fails ends the list just as the last row does.
    std::vector<std::string> column(const std::string& sql) {
        std::vector<std::string> out;
        auto st = replica->conn().prepare(sql);
        EXPECT_TRUE(st) << replica->conn().failure().text();
        while (st && st->step().value_or(false)) {
            auto* t = sqlite3_column_text(st->raw(), 0);
            // SQLite's pointer holds only until the next step, hence the copy.
            out.push_back(t ? reinterpret_cast<const char*>(t) : "NULL");
        }
        return out;
    }
};

// A back end answering from scripted lists; every call is counted.
class FakeBackend final : public vision::backend::VisionBackend {
public:
    std::vector<vision::FaceDetection> faces;
    std::vector<vision::ObjectLabel> objects;
    std::vector<vision::TextBlock> texts;
    std::optional<vision::VisionError> face_error, embed_error, object_error, text_error;
    // By default each face gets the same 512-value unit vector.
    std::function<std::vector<float>(const vision::FaceDetection&)> embedding = [](const vision::FaceDetection&) {
        std::vector<float> e(512, 0.0f);
        e[0] = 1.0f;
        return e;
    };
    // Consulted before each face detection; an error it gives is returned instead.
    std::function<std::optional<vision::VisionError>()> before_faces = [] { return std::nullopt; };
    // Mutable because the overrides are const; require_model leaves it alone.
    mutable int calls = 0;

    std::string name() const override { return "fake"; }
    std::expected<std::vector<std::uint8_t>, vision::VisionError> require_model(
        vision::models::ModelKind) const override {
        return std::vector<std::uint8_t>{};
    }
    std::expected<std::vector<vision::FaceDetection>, vision::VisionError> detect_faces(
        const media::RgbaImage&) const override {
        ++calls;
        // The hook runs after the call is counted and wins over face_error.
        if (auto e = before_faces()) return std::unexpected(*e);
        if (face_error) return std::unexpected(*face_error);
        return faces;
    }
    std::expected<std::vector<float>, vision::VisionError> embed_face(const media::RgbaImage&,
                                                                      const vision::FaceDetection& f) const override {
        ++calls;
        if (embed_error) return std::unexpected(*embed_error);
        return embedding(f);
    }
    std::expected<std::vector<vision::ObjectLabel>, vision::VisionError> detect_objects(
        const media::RgbaImage&) const override {
        ++calls;
        if (object_error) return std::unexpected(*object_error);
        return objects;
    }
    std::expected<std::vector<vision::TextBlock>, vision::VisionError> recognize_text(
        const media::RgbaImage&) const override {
        ++calls;
        if (text_error) return std::unexpected(*text_error);
        return texts;
    }
};

// Four bytes a pixel, so the default 4 by 4 picture has 64; size_t keeps the product from wrapping
// at 32 bits.
inline media::RgbaImage image(std::uint32_t w = 4, std::uint32_t h = 4) {
    return media::RgbaImage{std::vector<std::uint8_t>(std::size_t{w} * h * 4, 128), w, h};
}

inline vision::FaceDetection face(vision::BBox b, float score = 0.9f) {
    vision::FaceDetection f;
    f.bbox = b;
    f.score = score;
    return f;
}

}  // namespace detect_test
