#pragma once
// The vision library's one error type: a kind, its payload and its fixed text.

#include <cstddef>
#include <cstdint>
#include <string>
#include <system_error>

namespace vision {

class VisionError {
public:
    enum class Kind : std::uint8_t {
        InvalidImageBuffer = 0,
        InvalidEmbeddingDim = 1,
        InvalidInput = 2,
        ModelNotInstalled = 3,
        PlaceholderModel = 4,
        Backend = 5,
        BackendUnavailable = 6,
        Http = 7,
        Io = 8,
    };

    static VisionError invalid_image_buffer(std::size_t expected, std::size_t actual);
    static VisionError invalid_embedding_dim(std::size_t expected, std::size_t actual);
    static VisionError invalid_input(std::string text);
    // The kind's id and the models directory as displayed.
    static VisionError model_not_installed(std::string id, std::string dir);
    static VisionError placeholder_model(std::string id);
    static VisionError backend(std::string text);
    static VisionError backend_unavailable(std::string text);
    static VisionError http(std::string text);
    static VisionError io(std::error_code ec);
    // An I/O error whose system text is already known (e.g. from a stream).
    static VisionError io_text(std::string text);

    Kind kind() const { return kind_; }
    // The payload text (text kinds, the id, the I/O error's text).
    const std::string& detail() const { return text_; }
    const std::string& dir() const { return dir_; }
    std::size_t expected() const { return a_; }
    std::size_t actual() const { return b_; }

    std::string message() const;

private:
    VisionError(Kind k) : kind_(k) {}
    Kind kind_;
    std::string text_;
    std::string dir_;
    std::size_t a_ = 0;
    std::size_t b_ = 0;
};

}  // namespace vision
