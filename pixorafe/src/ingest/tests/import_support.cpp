/*
 * Sets up a real on-disk library for import tests and reads back what an import left there. The
 * constructor opens the replica and blob store under one data folder, import() runs the importer
 * against both, and items() and blob() serve the checks afterwards. Setup and read failures throw,
 * while an import's own error is returned to the test.
 */
#include "import_support.hpp"

#include <stdexcept>

#include "pixoraserver_repo/util.hpp"

namespace ingest_test {

Library::Library() {
    std::filesystem::create_directories(data);
    auto r = pixorafe::sync::replica::open_replica(data / "replica.sqlite");
    if (!r) throw std::runtime_error(r.error().message());
    replica = std::make_unique<pixorafe::sync::replica::Replica>(std::move(*r));
    store = std::make_unique<pixoraserver::repo::FileBlobStore>(data);
}

std::vector<pixorafe::sync::replica::ItemRow> Library::items() {
    auto rows = pixorafe::sync::replica::load_table_rows(*replica, pixorafe::sync::replica::SyncTable::Items);
    if (!rows) throw std::runtime_error(rows.error().message());
    std::vector<pixorafe::sync::replica::ItemRow> out;
    for (auto& r : *rows)
        if (auto* i = r.get_if<pixorafe::sync::replica::ItemRow>()) out.push_back(*i);
    return out;
}

std::expected<pixorafe::ingest::ImportReport, pixorafe::ingest::ImportError> Library::import(
    const std::filesystem::path& path, unsigned parallel, const pixorafe::ingest::ImportLimits& limits) {
    // Only the event list starts afresh; replica and store persist, so a second call imports into
    // the library the first one left.
    events.clear();
    pixorafe::ingest::ImportTuning tuning;
    tuning.parallel_pictures = parallel;
    return pixorafe::ingest::import_tuned(path, "alice", "user/alice", *replica, *store, limits, recorder(), tuning);
}

// Only builds the path, so a test must check for itself that the file exists.
std::filesystem::path Library::blob(pixoraserver::repo::BlobClass c, const std::string& hash) const {
    return data / "blobs" / std::string(pixoraserver::repo::blob_class_name(c)) / hash;
}

std::string sha256_hex(const Bytes& b) {
    return pixoraserver::repo::blobs::sha256_hex(std::span<const unsigned char>(b.data(), b.size()));
}

Bytes exif_block(std::uint16_t orientation, const char* when, const char* offset, bool gps, bool little_endian) {
    TiffBuilder t(little_endian);
    t.ascii(TiffBuilder::Ifd0, 0x010F, "Acme").ascii(TiffBuilder::Ifd0, 0x0110, "Acme X1");
    t.shorts(TiffBuilder::Ifd0, 0x0112, {orientation});
    if (when) t.ascii(TiffBuilder::Exif, 0x9003, when);
    if (offset) t.ascii(TiffBuilder::Exif, 0x9011, offset);
    if (gps) {
        // Degrees, minutes and seconds as fractions: 52 + 30/60 gives 52.5 north, 1 + 15/60 gives
        // 1.25 west, or -1.25 as a signed longitude.
        t.ascii(TiffBuilder::Gps, 1, "N")
            .rationals(TiffBuilder::Gps, 2, {{52, 1}, {30, 1}, {0, 1}})
            .ascii(TiffBuilder::Gps, 3, "W")
            .rationals(TiffBuilder::Gps, 4, {{1, 1}, {15, 1}, {0, 1}});
    }
    return t.build();
}

}  // namespace ingest_test
