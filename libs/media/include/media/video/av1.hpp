#pragma once
// AV1 pictures through the dav1d decoder: packets in, frames out.

#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "media/duration.hpp"
#include "media/error.hpp"
#include "media/video/frame.hpp"

namespace media::video {

// Takes one decoded frame; false stops the hand-over, leaving the rest of the packet untaken.
using FrameSink = std::function<bool(Frame)>;

// Drives an AV1 decoder without knowing its implementation.
class VideoDecoder {
public:
    virtual ~VideoDecoder() = default;
    virtual void release() = 0;
    virtual bool is_open() const = 0;
    // Hands each frame the packet makes to `sink` as soon as it is ready, in decoding order. One
    // packet may hold any number of pictures, so they are never gathered: the receiver decides how
    // many exist at once.
    virtual std::expected<void, MediaError> send_packet(std::span<const std::uint8_t> data, Duration pts,
                                                        const FrameSink& sink) = 0;
    // Hands every frame still ready to `sink`, in order.
    virtual std::expected<void, MediaError> drain(const FrameSink& sink) = 0;
    virtual void flush() = 0;
};

}  // namespace media::video

namespace media::video::av1 {

// Largest width and height of a decoded picture.
inline constexpr std::uint32_t kMaxPictureSide = 16384;

class Av1Decoder {
public:
    static std::expected<Av1Decoder, MediaError> open(bool single_threaded);
    static std::expected<Av1Decoder, MediaError> new_default() { return open(false); }
    static std::expected<Av1Decoder, MediaError> new_single_threaded() { return open(true); }

    Av1Decoder(Av1Decoder&& other) noexcept;
    Av1Decoder& operator=(Av1Decoder&& other) noexcept;
    Av1Decoder(const Av1Decoder&) = delete;
    Av1Decoder& operator=(const Av1Decoder&) = delete;
    ~Av1Decoder();

    // Every frame that became ready while the packet was accepted, in decoding order. With
    // `max_frames`, no more than that: once they are out the rest of the packet is left untaken, so
    // a packet of many pictures never holds them all at once.
    std::expected<std::vector<Frame>, MediaError> send_packet(
        std::span<const std::uint8_t> data, Duration pts,
        std::size_t max_frames = std::numeric_limits<std::size_t>::max());
    // The same, each frame handed to `sink` as soon as it is ready instead of gathered.
    std::expected<void, MediaError> send_packet_to(std::span<const std::uint8_t> data, Duration pts,
                                                   const FrameSink& sink);
    // Every frame still ready (no more than `max_frames`), in order.
    std::expected<std::vector<Frame>, MediaError> drain(std::size_t max_frames = std::numeric_limits<std::size_t>::max());
    std::expected<void, MediaError> drain_to(const FrameSink& sink);
    // Drops all pending data and pictures.
    void flush();
    void close();
    bool is_open() const { return ctx_ != nullptr; }

private:
    explicit Av1Decoder(void* ctx) : ctx_(ctx) {}
    void* ctx_ = nullptr;  // Dav1dContext
};

struct BoxedDecoder {
    std::unique_ptr<VideoDecoder> decoder;
    std::string_view name;
};
// A default (multi-threaded) decoder behind the VideoDecoder interface.
std::expected<BoxedDecoder, MediaError> boxed_decoder();

}  // namespace media::video::av1
