#pragma once
// Playing one audio source through the default output device: a "media-audio" thread decodes up to
// one second ahead, the device's callback plays it with the volume, feeds the level display and
// counts what was played.

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "media/audio/source.hpp"
#include "media/error.hpp"
#include "media/spectrum.hpp"

namespace media::audio {

// A running output stream; releasing it stops its callbacks.
class AudioStream {
public:
    virtual ~AudioStream() = default;
    virtual std::expected<void, std::string> start() = 0;
    // Looks at the device; a stream found lost reports through its error callback once.
    virtual void poll() {}
};

// The platform's audio output (SDL2 by default; tests give a fake).
class AudioOutput {
public:
    struct Callbacks {
        std::function<void(std::span<float>)> output;        // fill the whole interleaved buffer
        std::function<void(const std::string&)> error;       // the stream failed
    };
    virtual ~AudioOutput() = default;
    virtual bool has_default_device() = 0;
    // A stream of 32-bit floats at exactly this rate and channel count, the host's buffer size.
    virtual std::expected<std::unique_ptr<AudioStream>, std::string> build_stream(std::uint16_t channels,
                                                                                  std::uint32_t sample_rate,
                                                                                  Callbacks callbacks) = 0;
};

std::shared_ptr<AudioOutput> sdl_audio_output();

struct PlaybackShared;

class AudioPlayer {
public:
    AudioPlayer(AudioPlayer&&) noexcept;
    AudioPlayer& operator=(AudioPlayer&&) = delete;
    // Stops and joins the playback thread.
    ~AudioPlayer();

    void pause();
    void resume();
    bool is_paused() const;
    void stop();
    void seek(Duration position);
    void set_volume(float v);  // kept within [0, 2]
    float volume() const;
    Duration position() const;
    float peak() const;
    std::array<float, spectrum::kBands> spectrum();
    bool is_finished() const;
    bool is_active() const;
    std::optional<MediaError> take_error();

    const std::optional<std::string>& title() const { return title_; }
    const std::optional<std::string>& artist() const { return artist_; }
    const std::optional<std::string>& album() const { return album_; }
    const std::optional<Duration>& duration() const { return duration_; }

private:
    friend std::expected<AudioPlayer, MediaError> play_with(AudioSource, std::shared_ptr<AudioOutput>);
    AudioPlayer() = default;
    std::optional<std::string> title_, artist_, album_;
    std::optional<Duration> duration_;
    std::shared_ptr<PlaybackShared> shared_;
    std::thread thread_;
};

std::expected<AudioPlayer, MediaError> play(AudioSource source);
std::expected<AudioPlayer, MediaError> play_with(AudioSource source, std::shared_ptr<AudioOutput> output);

}  // namespace media::audio
