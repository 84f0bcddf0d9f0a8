#pragma once
// The level display of playback: 24 logarithmic bands from 60 Hz to 12 kHz, each 0 to 1, from a
// 2048-point transform of the samples being played, every 1024 frames.

#include <array>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace media::spectrum {

inline constexpr std::size_t kBands = 24;
inline constexpr std::size_t kFftSize = 2048;
inline constexpr std::size_t kHop = 1024;

// In-place radix-2 transform of 2048 complex values held as separate real and imaginary arrays
// (forward, e^(-2πi k t / N), unscaled).
void fft_2048(std::span<float, kFftSize> re, std::span<float, kFftSize> im);

class Spectrum {
public:
    Spectrum(std::uint32_t sample_rate, std::uint16_t channels);

    // Takes interleaved samples; every complete hop of 1024 frames runs one analysis and one
    // smoothing step. A shorter remainder waits for the next call.
    void compute_spectrum(std::span<const float> samples);
    const std::array<float, kBands>& levels() const { return levels_; }
    // Forgets everything received: history silent, levels 0.
    void reset();

    // Per band, the first transform bin and the bin after the last.
    const std::array<std::pair<std::uint32_t, std::uint32_t>, kBands>& bands() const { return bands_; }

private:
    void analyse();

    std::vector<float> pending_;
    std::array<float, kFftSize> history_{};
    std::size_t write_ = 0;
    std::array<float, kFftSize> re_{}, im_{};
    std::uint32_t channels_ = 1;
    std::array<float, kBands> levels_{};
    std::array<std::pair<std::uint32_t, std::uint32_t>, kBands> bands_{};
};

}  // namespace media::spectrum
