// media-decode FILE OUT.png: decodes a still with the media library and writes what it made as PNG.
#include <png.h>

#include <cstdio>
#include <vector>

#include "media/image.hpp"
#include "common/read_file.hpp"

// Exit code 2 means a wrong command line and 1 a file that could not be read, decoded or written,
// with the reason on stderr.
int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s FILE OUT.png\n", argv[0]);
        return 2;
    }
    const auto read = common::read_whole_file(argv[1]);
    if (!read) {
        std::fprintf(stderr, "cannot read %s\n", argv[1]);
        return 1;
    }
    const std::vector<std::uint8_t> bytes(read->begin(), read->end());
    auto img = media::image::decode_still(bytes);
    if (!img) {
        std::fprintf(stderr, "%s: %s\n", argv[1], img.error().message().c_str());
        return 1;
    }
    png_image out{};
    // libpng's simplified API needs a zeroed struct with its version set before the write.
    out.version = PNG_IMAGE_VERSION;
    out.width = img->width;
    out.height = img->height;
    out.format = PNG_FORMAT_RGBA;
    // The row stride of 0 tells libpng that rows are packed without padding, width * 4 bytes each.
    if (!png_image_write_to_file(&out, argv[2], 0, img->pixels.data(), 0, nullptr)) {
        std::fprintf(stderr, "cannot write %s: %s\n", argv[2], out.message);
        return 1;
    }
    std::printf("%s: %ux%u\n", argv[1], img->width, img->height);
    return 0;
}
