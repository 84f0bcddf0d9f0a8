#pragma once
// Content hashes: SHA-256 as 64 lower-case hex digits.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include "pixorafe/ingest/error.hpp"

namespace pixorafe::ingest::hash {

// Streams the file through SHA-256 in reads of at most 64 KiB. Opening fails with ImportError::Io on
// the path; a failed read with ImportError::Io on "<stream>". Without `follow_links` a link in
// the path's place fails to open.
std::expected<std::string, ImportError> hash_file(const std::filesystem::path& path, bool follow_links = true);

// Incremental SHA-256.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(Sha256&&) noexcept;
    Sha256& operator=(Sha256&&) noexcept;
    void update(std::span<const std::uint8_t> bytes);
    // The digest as 64 lower-case hex digits; the object is spent afterwards.
    std::string finish_hex();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace pixorafe::ingest::hash
