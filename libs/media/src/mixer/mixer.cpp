/*
 * Mixes timed clips into one interleaved float buffer for a requested stretch of time. Rendering
 * walks the stored clips, turns each one's overlap with that stretch into output frame numbers,
 * and adds its samples, scaled by clip gain times master gain, to what is already there. Times
 * stay as whole seconds plus nanoseconds until a frame count is needed, so rounding happens once
 * per position. The sum passes through tanh at the very end, after the last clip has been added.
 */
#include "media/mixer.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace media::mixer {

namespace {

double seconds(Duration d) { return double(d.secs) + double(d.nanos) / 1e9; }

// a − b for a ≥ b; zero otherwise.
Duration minus(Duration a, Duration b) {
    if (a <= b) return {};
    if (a.nanos >= b.nanos) return {a.secs - b.secs, a.nanos - b.nanos};
    // Borrows one second: 2 s 100000000 ns minus 900000000 ns gives 1 s 200000000 ns. Since a > b
    // here with fewer nanos, a.secs is at least b.secs + 1 and cannot go below zero.
    return {a.secs - b.secs - 1, a.nanos + 1'000'000'000u - b.nanos};
}

Duration plus(Duration a, Duration b) {
    std::uint64_t nanos = std::uint64_t(a.nanos) + b.nanos;
    std::uint64_t secs = a.secs + b.secs + nanos / 1'000'000'000u;
    if (secs < a.secs) return {std::numeric_limits<std::uint64_t>::max(), 999'999'999u};
    return {secs, std::uint32_t(nanos % 1'000'000'000u)};
}

// Frames of a span at a rate: nearest, halves away from zero; negative 0, too large saturated.
std::uint64_t frames_of(Duration span, std::uint32_t rate) {
    const double f = std::round(seconds(span) * double(rate));
    // Written as a negation so that NaN lands here too.
    if (!(f > 0)) return 0;
    // The literal rounds to 2^64 as a double, the first value a 64-bit cast could not hold.
    if (f >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(f);
}

}  // namespace

// A trailing partial frame does not count, and zero channels or a zero rate are taken as 1. 96000
// samples in 2 channels at 48000 Hz last 1 s.
Duration Clip::duration() const {
    const std::uint64_t ch = std::max<std::uint16_t>(channels, 1);
    const std::uint64_t frames = samples.size() / ch;
    const double secs = double(frames) / double(std::max<std::uint32_t>(sample_rate, 1));
    const double ns = std::round(secs * 1e9);
    if (!(ns > 0)) return {};
    if (ns >= 18446744073709551615.0) return {std::numeric_limits<std::uint64_t>::max() / 1'000'000'000u, 0};
    return Duration::from_nanos(static_cast<std::uint64_t>(ns));
}

Duration Clip::end() const { return plus(start, duration()); }

void Mixer::add_clip(Clip clip) { clips_.push_back(std::move(clip)); }

// Removes all clips with this id, since ids are not checked when clips are added; true if at least
// one went.
bool Mixer::remove_clip(std::uint64_t id) {
    const auto before = clips_.size();
    std::erase_if(clips_, [&](const Clip& c) { return c.id == id; });
    return clips_.size() != before;
}

void Mixer::set_master_gain(float gain) {
    // NaN is kept out as well: it would survive a clamp.
    master_gain_ = std::isnan(gain) ? 0.0f : std::clamp(gain, 0.0f, 2.0f);
}

std::vector<float> Mixer::render(Duration from, Duration to, std::uint32_t sample_rate, std::uint16_t channels) const {
    if (channels == 0 || sample_rate == 0 || !(from < to)) return {};
    const std::uint64_t frames = frames_of(minus(to, from), sample_rate);
    std::vector<float> out(frames * channels, 0.0f);
    for (const Clip& clip : clips_) {
        // The negated comparison also skips a NaN gain, which would spoil the whole sum.
        if (clip.muted || !(clip.gain > 0.0f) || clip.samples.empty()) continue;
        const Duration end = clip.end();
        if (!(from < end && clip.start < to)) continue;
        const Duration s = std::max(from, clip.start);
        const Duration e = std::min(to, end);
        // Both edges are rounded from the start of the window, not the length by itself, so a clip
        // that begins exactly where another ends begins on the frame after its last one.
        const std::uint64_t first_out = frames_of(minus(s, from), sample_rate);
        const std::uint64_t last_out = frames_of(minus(e, from), sample_rate);
        if (last_out <= first_out || first_out >= frames) continue;
        const std::uint64_t count = std::min(last_out - first_out, frames - first_out);
        const std::uint32_t clip_rate = std::max<std::uint32_t>(clip.sample_rate, 1);
        // Nonzero only when the window opens inside the clip: from 2 s with a clip starting at 1.5
        // s at 44100 Hz, reading begins at frame 22050.
        const std::uint64_t first_src = frames_of(minus(s, clip.start), clip_rate);
        const std::uint64_t clip_ch = std::max<std::uint16_t>(clip.channels, 1);
        const std::uint64_t clip_frames = clip.samples.size() / clip_ch;
        const float g = clip.gain * master_gain_;
        if (clip_rate == sample_rate) {
            // Equal rates: one clip frame per output frame.
            for (std::uint64_t j = 0; j < count; ++j) {
                for (std::uint64_t c = 0; c < channels; ++c) {
                    // The modulo repeats the clip's channels over ours: mono feeds every output
                    // channel, while stereo into mono uses the first channel only.
                    const std::uint64_t src = clip_ch * (first_src + j) + (c % clip_ch);
                    const std::uint64_t dst = (first_out + j) * channels + c;
                    if (src < clip.samples.size() && dst < out.size()) out[dst] += clip.samples[src] * g;
                }
            }
            continue;
        }
        // Other rates: the clip's position advances by its rate over ours per output frame,
        // linearly between neighbouring frames (the last frame held at the end).
        const double step = double(clip_rate) / double(sample_rate);
        for (std::uint64_t j = 0; j < count; ++j) {
            // Computed from j each time, so rounding errors do not pile up. From 44100 to 48000 Hz
            // the step is 0.91875; with first_src 0, output frame 10 reads position 9.1875, that
            // is frame 9 blended 0.1875 towards frame 10.
            const double pos = double(first_src) + double(j) * step;
            const std::uint64_t i0 = static_cast<std::uint64_t>(pos);
            // Rounded edges can point past the clip's end. This also stops a clip with less than
            // one full frame before clip_frames - 1 would wrap.
            if (i0 >= clip_frames) break;
            const float frac = float(pos - double(i0));
            const std::uint64_t i1 = std::min(i0 + 1, clip_frames - 1);
            for (std::uint64_t c = 0; c < channels; ++c) {
                const float a = clip.samples[clip_ch * i0 + (c % clip_ch)];
                const float b = clip.samples[clip_ch * i1 + (c % clip_ch)];
                const std::uint64_t dst = (first_out + j) * channels + c;
                if (dst < out.size()) out[dst] += (a + (b - a) * frac) * g;
            }
        }
    }
    // Keeps any finite sum within -1 to 1, but bends single clips as well: 0.5 comes out as about
    // 0.46.
    for (float& x : out) x = std::tanh(x);
    return out;
}

}  // namespace media::mixer
