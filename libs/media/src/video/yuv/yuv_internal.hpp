#pragma once
// Lets tests run the portable row loops on machines whose vector kernels would otherwise be used.
namespace media::video::yuv::detail {
void set_vector_kernels(bool enabled);
// With vector kernels on, whether the 512-bit ones are used where the machine has them.
void set_wide_vector_kernels(bool enabled);
}
