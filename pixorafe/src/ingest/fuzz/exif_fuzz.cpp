// libFuzzer target for the import's EXIF reader: finding the TIFF structure in any container,
// parsing its directories and taking the metadata never crash; the orientation comes out as one of
// the eight transformations and the TIFF block lies inside the input.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "pixorafe/ingest/exif.hpp"

namespace exif = pixorafe::ingest::exif;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    if (auto block = exif::find_tiff_block(bytes)) {
        if (block->size() > 0 && (block->data() < data || block->data() + block->size() > data + size)) std::abort();
        if (auto d = exif::parse_tiff(*block)) {
            for (const auto* dir : {&d->ifd0, &d->exif, &d->gps})
                for (const auto& [tag, field] : *dir) {
                    (void)exif::ascii_text(field);
                    (void)exif::field_number(field);
                }
        }
    }
    // The input itself as a TIFF structure, without a container around it.
    (void)exif::parse_tiff(bytes);
    const auto m = exif::read_exif(bytes, std::nullopt, 1700000000);
    if (m.quarter_turns > 3 || m.orientation < 1 || m.orientation > 8) std::abort();
    return 0;
}
