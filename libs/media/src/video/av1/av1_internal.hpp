#pragma once
// The pieces of AV1 picture decoding that do not need a live decoder, kept apart for tests.

#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <optional>
#include <vector>

#include "media/error.hpp"
#include "media/video/av1.hpp"
#include "media/video/frame.hpp"

namespace media::video::av1::detail {

// One decoded picture as the decoder hands it over.
struct PictureView {
    const std::uint8_t* planes[3] = {nullptr, nullptr, nullptr};
    std::int64_t y_stride = 0;
    std::int64_t uv_stride = 0;
    int width = 0;
    int height = 0;
    int layout = 1;
    int bit_depth = 8;
    std::int64_t timestamp = 0;
};

// Sets libdav1d up for every decoder the process opens, ours and libheif's alike; call before
// opening one. Once per process, later calls do nothing.
void configure_dav1d();

// Checks a picture and turns it into a frame: NV12 for even-sized 8-bit 4:2:0, else RGBA.
std::expected<Frame, MediaError> picture_to_frame(const PictureView& pic);

// Saturating seconds+nanoseconds to nanoseconds.
std::int64_t to_timestamp(Duration pts);
Duration from_timestamp(std::int64_t ns);

// The hand-over loop of one packet: send() returns the decoder's status and remaining() the bytes
// it has not taken yet; picture() takes one ready frame, nothing, or an error. Each frame goes to
// `sink` before the next is taken; a false from it ends the loop, the rest of the packet perhaps
// not taken.
using SendFn = std::function<int()>;
using RemainingFn = std::function<std::size_t()>;
using PictureFn = std::function<std::expected<std::optional<Frame>, MediaError>()>;
std::expected<void, MediaError> send_each(const SendFn& send, const RemainingFn& remaining, const PictureFn& picture,
                                          const FrameSink& sink);
// The same, gathering frames until `max_frames` are out.
std::expected<std::vector<Frame>, MediaError> send_loop(const SendFn& send, const RemainingFn& remaining,
                                                        const PictureFn& picture,
                                                        std::size_t max_frames = std::numeric_limits<std::size_t>::max());

inline constexpr int kMaxHandOvers = 4096;

}  // namespace media::video::av1::detail
