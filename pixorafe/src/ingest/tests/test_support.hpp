#pragma once
// Builders of EXIF blocks and of the containers that carry them, and small file helpers.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ingest_test {

using Bytes = std::vector<std::uint8_t>;

// A TIFF structure with IFD0 and optional Exif and GPS directories.
class TiffBuilder {
public:
    enum Dir { Ifd0, Exif, Gps };
    explicit TiffBuilder(bool little_endian = true) : le_(little_endian) {}

    TiffBuilder& ascii(Dir d, std::uint16_t tag, std::string_view text);  // NUL added
    TiffBuilder& raw_ascii(Dir d, std::uint16_t tag, std::string_view bytes);  // as given
    TiffBuilder& shorts(Dir d, std::uint16_t tag, std::vector<std::uint16_t> values);
    TiffBuilder& longs(Dir d, std::uint16_t tag, std::vector<std::uint32_t> values);
    TiffBuilder& rationals(Dir d, std::uint16_t tag, std::vector<std::pair<std::uint32_t, std::uint32_t>> values);
    TiffBuilder& srationals(Dir d, std::uint16_t tag, std::vector<std::pair<std::int32_t, std::int32_t>> values);

    Bytes build() const;

private:
    struct Field {
        std::uint16_t tag, type;
        std::uint32_t count;
        Bytes data;
    };
    void put16(Bytes& b, std::uint16_t v) const;
    void put32(Bytes& b, std::uint32_t v) const;
    std::vector<Field> dirs_[3];
    bool le_;
};

// A complete camera-like EXIF block: 2021:06:01 10:00:00 +02:00, orientation 6, 48.5 S / 8.51 E,
// Acme X1, 4000 x 3000.
Bytes sample_exif(bool little_endian = true);

Bytes jpeg_with_exif(const Bytes& jpeg, const Bytes& tiff);  // APP1 after SOI (and after APP0 when present)
Bytes png_with_exif(const Bytes& png, const Bytes& tiff);    // eXIf chunk before the first IDAT
// `texts` zTXt chunks of 1 MiB of zeros each (a kilobyte compressed) before the first IDAT, and the
// IHDR checksum broken: libpng refuses it, ffmpeg reads it and inflates every text.
Bytes png_inflating(const Bytes& png, std::size_t texts);
Bytes webp_with_exif(const Bytes& tiff);                     // a RIFF WEBP carrying only an EXIF chunk
// An ISO base-media file whose Exif item is found through iloc: in "mdat" (version 0, file offsets) or
// in "idat" (version 1, construction method 1). With `empty_items_before`, the item is in "idat" and
// iloc (version 2, fields of no bytes) first lists that many other items of 65535 extents each.
Bytes heif_with_exif(const Bytes& tiff, bool in_idat, std::uint32_t empty_items_before = 0);
// Adds an Exif item to a real AVIF/HEIF file (only files whose meta box is the last top-level box but
// mdat are handled by rewriting); used for ffmpeg-made AVIFs.
Bytes avif_add_exif(const Bytes& avif, const Bytes& tiff);

// One entry of a hand-written ZIP archive: the data as stored (already compressed) and what the
// directory declares.
struct RawZipEntry {
    std::string name;
    std::uint16_t method = 0;
    Bytes data;             // compressed bytes as stored
    std::uint32_t crc = 0;  // CRC-32 of the uncompressed bytes
    std::uint64_t usize = 0;
    std::uint16_t flags = 0;
    std::uint32_t external = 0;
    std::uint16_t made_by = 0x031E;  // Unix, 3.0
};
RawZipEntry zip_stored(std::string name, const Bytes& content);
RawZipEntry zip_deflated(std::string name, const Bytes& content);
RawZipEntry zip_zstd(std::string name, const Bytes& content);
std::uint32_t crc32_of(const Bytes& b);
// Local headers, data, central directory and end record; ZIP64 records when asked or needed.
Bytes build_zip(const std::vector<RawZipEntry>& entries, bool force_zip64 = false);

Bytes read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, const Bytes& b);
void write_text(const std::filesystem::path& p, std::string_view s);

// A fresh directory under the private temp dir, removed by the destructor.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Runs a program with arguments (no shell); returns its exit status, stdout in `out`.
int run(const std::vector<std::string>& argv, std::string* out = nullptr);

// A small RGB test picture written by ffmpeg: "jpg", "png" (or any image2 extension).
Bytes make_picture(const std::string& ext, int width, int height, const std::string& color = "orange");

}  // namespace ingest_test
