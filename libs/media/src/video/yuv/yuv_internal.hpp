#pragma once
// Lets tests run the portable row loops on machines whose vector kernels would otherwise be used.
namespace media::video::yuv::detail {
void set_vector_kernels(bool enabled);
}
