/*
 * Builds the library's error values and turns them into text. Each factory sets a kind and only
 * the fields that kind needs, and message() picks its format by the kind, so a factory and its
 * case must agree on what a_, b_, text_ and dir_ hold.
 */
#include "vision/error.hpp"

#include <fmt/format.h>

namespace vision {

// a_ is the expected size and b_ the actual one; message() prints them in that order, as RGBA
// bytes.
VisionError VisionError::invalid_image_buffer(std::size_t expected, std::size_t actual) {
    VisionError e(Kind::InvalidImageBuffer);
    e.a_ = expected;
    e.b_ = actual;
    return e;
}
VisionError VisionError::invalid_embedding_dim(std::size_t expected, std::size_t actual) {
    VisionError e(Kind::InvalidEmbeddingDim);
    e.a_ = expected;
    e.b_ = actual;
    return e;
}
VisionError VisionError::invalid_input(std::string text) {
    VisionError e(Kind::InvalidInput);
    e.text_ = std::move(text);
    return e;
}
// The only kind that uses dir_; the pack id travels in text_.
VisionError VisionError::model_not_installed(std::string id, std::string dir) {
    VisionError e(Kind::ModelNotInstalled);
    e.text_ = std::move(id);
    e.dir_ = std::move(dir);
    return e;
}
VisionError VisionError::placeholder_model(std::string id) {
    VisionError e(Kind::PlaceholderModel);
    e.text_ = std::move(id);
    return e;
}
VisionError VisionError::backend(std::string text) {
    VisionError e(Kind::Backend);
    e.text_ = std::move(text);
    return e;
}
VisionError VisionError::backend_unavailable(std::string text) {
    VisionError e(Kind::BackendUnavailable);
    e.text_ = std::move(text);
    return e;
}
VisionError VisionError::http(std::string text) {
    VisionError e(Kind::Http);
    e.text_ = std::move(text);
    return e;
}
// Only the message text is kept, so the numeric code cannot be recovered from the error later.
VisionError VisionError::io(std::error_code ec) {
    VisionError e(Kind::Io);
    e.text_ = ec.message();
    return e;
}
// Shares Kind::Io with io(), so both print behind the same "io error" prefix.
VisionError VisionError::io_text(std::string text) {
    VisionError e(Kind::Io);
    e.text_ = std::move(text);
    return e;
}

std::string VisionError::message() const {
    // There is no default case: a new kind needs its own case here, or its message comes out
    // empty.
    switch (kind_) {
        case Kind::InvalidImageBuffer:
            return fmt::format("invalid image buffer: expected {} RGBA bytes, got {}", a_, b_);
        case Kind::InvalidEmbeddingDim:
            return fmt::format("invalid embedding dimension: expected {}, got {}", a_, b_);
        case Kind::InvalidInput:
            return fmt::format("invalid input: {}", text_);
        case Kind::ModelNotInstalled:
            return fmt::format("model pack {} is not installed in {}", text_, dir_);
        case Kind::PlaceholderModel:
            return fmt::format("model pack {} still has placeholder URL or SHA-256", text_);
        case Kind::Backend:
            return fmt::format("backend error: {}", text_);
        case Kind::BackendUnavailable:
            return fmt::format("backend unavailable: {}", text_);
        case Kind::Http:
            return fmt::format("http error: {}", text_);
        case Kind::Io:
            return fmt::format("io error: {}", text_);
    }
    return {};
}

}  // namespace vision
