#pragma once
#include <cstddef>
#include <optional>

// Lets tests run the portable row loops on machines whose vector kernels would otherwise be used.
namespace media::video::yuv::detail {
void set_vector_kernels(bool enabled);
// With vector kernels on, whether the 512-bit ones are used where the machine has them.
void set_wide_vector_kernels(bool enabled);
// Pictures whose RGBA takes more bytes than this are written with streamed stores; none restores the default.
void set_streamed_bytes(std::optional<std::size_t> bytes);
}
