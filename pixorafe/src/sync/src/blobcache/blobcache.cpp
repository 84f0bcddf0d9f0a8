#include "pixorafe/sync/blobcache/blobcache.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "media/video/avif.hpp"
#include "pixoraserver_repo/util.hpp"

namespace pixorafe::sync::blobcache {

namespace repo = pixoraserver::repo;

namespace {

std::optional<std::vector<std::uint8_t>> read_file(const std::filesystem::path& p) {
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::vector<std::uint8_t> out;
    std::uint8_t buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        out.insert(out.end(), buf, buf + n);
    }
    ::close(fd);
    return out;
}

// A large buffer about to be filled: mapped in 2 MiB pages its filling takes a few page
// faults instead of one per 4 KiB, which costs more than the copying itself. Advice only.
void prefer_huge_pages(const void* data, std::size_t size) {
    constexpr std::uintptr_t kHuge = 2 * 1024 * 1024;
    const auto from = (reinterpret_cast<std::uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
    const auto to = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(kHuge - 1);
    if (to > from) (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
}

SyncError too_large() { return SyncError::server(fmt::format("blob larger than {} bytes", MAX_DOWNLOAD_BYTES)); }

}  // namespace

std::expected<std::vector<std::uint8_t>, SyncError> download_blob(const http::RemoteClient& client,
                                                                  std::string_view hash, std::uint64_t offset) {
    const std::string range = fmt::format("Range: bytes={}-", offset);
    http::Request req{"GET", fmt::format("{}/api/blobs/{}", client.url(), http::percent_encode(hash)),
                      &client.bearer(), std::nullopt, {}};
    auto t = http::send(client.agent(), req, range);
    if (!t) return std::unexpected(t.error());
    std::vector<std::uint8_t> out;
    if (const auto length = (*t)->content_length()) {
        if (*length > MAX_DOWNLOAD_BYTES) return std::unexpected(too_large());
        out.reserve(static_cast<std::size_t>(*length));
        prefer_huge_pages(out.data(), out.capacity());
    }
    // Large reads: the transport hands over all that has arrived in one go, so a big blob
    // takes few turns of the transfer loop.
    std::vector<char> buf(1'048'576);
    for (;;) {
        auto n = (*t)->read(std::span<char>(buf.data(), buf.size()));
        if (!n) return std::unexpected(SyncError::offline(n.error()));
        if (*n == 0) return out;
        // Stops reading once the body passes the cap: nothing is kept of an oversize blob.
        if (out.size() + *n > MAX_DOWNLOAD_BYTES) return std::unexpected(too_large());
        out.insert(out.end(), buf.data(), buf.data() + *n);
    }
}

std::optional<std::vector<std::uint8_t>> blob_cache_fetch(BlobCache& cache, std::string_view cls,
                                                          std::string_view hash) {
    if (repo::blobs::is_valid_hash(hash)) {
        auto found = cache.store.locate(hash);
        if (found && *found) return read_file((*found)->first);  // unreadable: nothing, no download
    }
    auto remote = cache.remote->get();
    if (!remote) return std::nullopt;
    const http::RemoteClient client = http::bearer_client(remote->first, remote->second, cache.agent);
    auto bytes = download_blob(client, hash, 0);
    if (!bytes) return std::nullopt;
    const std::string digest = repo::blobs::sha256_hex(std::span<const unsigned char>(bytes->data(), bytes->size()));
    if (digest != hash) return std::nullopt;
    if (auto c = repo::parse_blob_class(cls))
        (void)cache.store.put(*c, hash, std::span<const unsigned char>(bytes->data(), bytes->size()));
    return std::move(*bytes);
}

std::optional<media::RgbaImage> load_item_image(BlobCache& cache, std::string_view cls, std::string_view hash) {
    auto bytes = blob_cache_fetch(cache, cls, hash);
    if (!bytes) return std::nullopt;
    auto img = media::video::avif::decode_avif(*bytes);
    if (!img) return std::nullopt;
    return std::move(*img);
}

}  // namespace pixorafe::sync::blobcache
