#pragma once
// Audio clips on a timeline, rendered into one interleaved float buffer at a chosen rate and
// channel count, soft-clipped with tanh.

#include <cstdint>
#include <vector>

#include "media/duration.hpp"

namespace media::mixer {

struct Clip {
    std::uint64_t id = 0;
    std::vector<float> samples;  // interleaved frames
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;  // 0 counts as 1
    Duration start;
    float gain = 1.0f;  // 0 or less leaves the clip out
    bool muted = false;

    Duration duration() const;
    Duration end() const;
};

class Mixer {
public:
    void add_clip(Clip clip);
    // Removes every clip with that id; true when one was there.
    bool remove_clip(std::uint64_t id);
    void set_master_gain(float gain);  // kept within [0, 2]
    float master_gain() const { return master_gain_; }
    const std::vector<Clip>& clips() const { return clips_; }

    // The span [from, to) at `sample_rate` with `channels` interleaved channels. Each clip is read
    // at its own rate, interpolating between its frames where the rates differ.
    std::vector<float> render(Duration from, Duration to, std::uint32_t sample_rate, std::uint16_t channels) const;

private:
    std::vector<Clip> clips_;
    float master_gain_ = 1.0f;
};

}  // namespace media::mixer
