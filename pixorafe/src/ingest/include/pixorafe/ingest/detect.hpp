#pragma once
// Detection of one library item and its stored results: faces with embeddings, object labels and
// recognised text, kept in the replica's device-local tables under the model-set revision that
// produced them, plus the per-item state that tells the detection thread what is finished.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "media/image.hpp"
#include "pixorafe/sync/replica/replica.hpp"
#include "sqlite-migrate/sqlite.hpp"
#include "vision/backend.hpp"
#include "vision/error.hpp"
#include "vision/types.hpp"

namespace pixorafe::ingest::detect {

using media::RgbaImage;

class DetectError {
public:
    enum class Kind : std::uint8_t {
        Sqlite,                 // "sqlite: {}"
        Vision,                 // "vision: {}"
        ModelRevisionMismatch,  // "model revision mismatch: requested {}, loaded {}"
    };
    static DetectError sqlite(const sqlite_migrate::SqliteFailure& f);
    static DetectError vision(const vision::VisionError& e);
    static DetectError revision_mismatch(std::string requested, std::string loaded);

    Kind kind() const { return kind_; }
    const std::string& detail() const { return detail_; }
    // SQLite result code of a Sqlite error, else 0.
    int sqlite_code() const { return code_; }
    std::string message() const;

private:
    DetectError(Kind k, std::string d) : kind_(k), detail_(std::move(d)) {}
    Kind kind_;
    std::string detail_;
    std::string loaded_;
    int code_ = 0;
};

// The loaded models of the detection thread.
class Detector {
public:
    std::string model_rev;
    std::unique_ptr<vision::backend::VisionBackend> backend;
    // Set once the back end answered that it is unavailable (its engine died or stopped
    // answering): nothing more can run on it, and the thread loads a new one.
    mutable bool backend_lost = false;
    // The error that told it (the engine's own words on how it ended).
    mutable std::string lost_text = {};

    // Each call first checks the image buffer against its size; the back end is not called
    // for a mismatched buffer.
    std::expected<std::vector<vision::FaceDetection>, vision::VisionError> detect_faces(const RgbaImage& image) const;
    // A face with a negative score or an empty box is refused (a NaN score or size passes).
    std::expected<std::vector<float>, vision::VisionError> embed_face(const RgbaImage& image,
                                                                      const vision::FaceDetection& face) const;
    std::expected<std::vector<vision::ObjectLabel>, vision::VisionError> detect_objects(const RgbaImage& image) const;
    std::expected<std::vector<vision::TextBlock>, vision::VisionError> recognize_text(const RgbaImage& image) const;
};

struct PendingItem {
    std::string id;
    std::string thumb_hash;
    std::optional<std::string> preview_hash;
    bool operator==(const PendingItem&) const = default;
};

struct FaceRow {
    std::uint32_t face_idx = 0;
    std::string box;
    std::vector<float> embedding;
    bool operator==(const FaceRow&) const = default;
};
struct LabelRow {
    std::string label;
    float score = 0;
    bool operator==(const LabelRow&) const = default;
};
struct TextRow {
    std::uint32_t block_idx = 0;
    std::string box;
    std::string text;
    bool operator==(const TextRow&) const = default;
};

struct ItemDetections {
    std::string item_id;
    std::string model_rev;
    std::vector<FaceRow> faces;
    std::vector<LabelRow> labels;
    std::vector<TextRow> texts;
};

// Fetches and decodes an item's derived image by class ("thumb", "preview") and content hash;
// nothing on any failure.
using ImageLoader = std::function<std::optional<RgbaImage>(std::string_view cls, std::string_view hash)>;

// What detecting one item came to.
struct DetectOutcome {
    enum class Kind : std::uint8_t { Stored, Skipped, Failed };
    Kind kind = Kind::Skipped;
    std::string failure;  // the error's text when Failed
    // Failed only because the database could not be written (busy, I/O): not the item's fault,
    // so it is not recorded and the next pass tries again.
    bool transient = false;
    // Skipped because the back end became unavailable on this item: it stays pending, and
    // `failure` holds the error that said so.
    bool backend_lost = false;
};

std::expected<std::vector<PendingItem>, sqlite_migrate::SqliteFailure> scan_pending(sync::replica::Replica& replica,
                                                                                   std::string_view model_rev);

// False once the item is trashed or removed (the scan would no longer list it). A failed read
// says nothing against the item and gives true: its state write meets the same database.
bool still_listed(sync::replica::Replica& replica, std::string_view item_id);

DetectOutcome detect_item(sync::replica::Replica& replica, const Detector& detector, const ImageLoader& loader,
                          const PendingItem& item);

// Nothing when a model kind is not installed or the back end is unavailable (skip the item).
std::expected<std::optional<ItemDetections>, DetectError> run_detections(std::string_view item_id,
                                                                         std::string_view requested_rev,
                                                                         const RgbaImage& thumb,
                                                                         const RgbaImage* preview,
                                                                         const Detector& detector);

std::expected<void, DetectError> store_detections(sync::replica::Replica& replica, const ItemDetections& d);
std::expected<ItemDetections, DetectError> load_detections(sync::replica::Replica& replica, std::string_view item_id,
                                                           std::string_view model_rev);

std::expected<void, sqlite_migrate::SqliteFailure> set_state(sync::replica::Replica& replica, std::string_view item_id,
                                                             std::string_view model_rev, std::string_view status,
                                                             const common::Clock& clock);
std::expected<void, sqlite_migrate::SqliteFailure> set_state(sync::replica::Replica& replica, std::string_view item_id,
                                                             std::string_view model_rev, std::string_view status);

// Items with the state "done" over all revisions; 0 when the query fails.
std::int64_t count_done(sync::replica::Replica& replica);

std::string box_text(const vision::BBox& b);
std::vector<LabelRow> reduce_labels(std::vector<vision::ObjectLabel> labels);
std::vector<float> embedding_from_blob(std::span<const unsigned char> bytes);
std::vector<unsigned char> embedding_to_blob(std::span<const float> values);

// The models directory: VISION_MODELS_DIR when usable, else $HOME/.cache/vision-models, else
// the user directory's "models".
std::filesystem::path models_dir(const std::filesystem::path& user_dir);

}  // namespace pixorafe::ingest::detect
