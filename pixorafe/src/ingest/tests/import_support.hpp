#pragma once
// A library to import into: a replica and a file blob store in a temporary folder, and pictures with EXIF.

#include <memory>
#include <string>
#include <vector>

#include "pixorafe/ingest/import.hpp"
#include "pixorafe/sync/replica/outbox.hpp"
#include "test_support.hpp"

namespace ingest_test {

struct Library {
    TempDir dir;
    std::filesystem::path data = dir / "data";
    std::unique_ptr<pixorafe::sync::replica::Replica> replica;
    std::unique_ptr<pixoraserver::repo::FileBlobStore> store;

    Library();
    std::vector<pixorafe::sync::replica::ItemRow> items();
    std::vector<pixorafe::ingest::ImportEvent> events;
    pixorafe::ingest::ImportProgress recorder() {
        return [this](pixorafe::ingest::ImportEvent e) { events.push_back(std::move(e)); };
    }
    std::expected<pixorafe::ingest::ImportReport, pixorafe::ingest::ImportError> import(
        const std::filesystem::path& path, unsigned parallel = 1,
        const pixorafe::ingest::ImportLimits& limits = pixorafe::ingest::ImportLimits{});
    std::filesystem::path blob(pixoraserver::repo::BlobClass c, const std::string& hash) const;
};

std::string sha256_hex(const Bytes& b);

// Camera-like EXIF with a chosen orientation and time, and optionally GPS and an offset.
Bytes exif_block(std::uint16_t orientation, const char* when, const char* offset = nullptr, bool gps = false,
                 bool little_endian = true);

}  // namespace ingest_test
