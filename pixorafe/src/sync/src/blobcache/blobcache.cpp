#include "pixorafe/sync/blobcache/blobcache.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <thread>

#include <fmt/format.h>

#include "common/channel.hpp"
#include "common/huge_pages.hpp"
#include "common/thread_name.hpp"

#include "media/video/avif.hpp"
#include "pixoraserver_repo/util.hpp"
#include "pixorafe/sync/blobcache/edges.hpp"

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

SyncError too_large() { return SyncError::server(fmt::format("blob larger than {} bytes", MAX_DOWNLOAD_BYTES)); }

}  // namespace

namespace {

// The GET of a blob from `offset` on, its answer head read and its Content-Length checked.
std::expected<std::unique_ptr<http::Transfer>, SyncError> open_download(const http::RemoteClient& client,
                                                                        std::string_view hash, std::uint64_t offset) {
    const std::string range = fmt::format("Range: bytes={}-", offset);
    http::Request req{"GET", fmt::format("{}/api/blobs/{}", client.url(), http::percent_encode(hash)),
                      &client.bearer(), std::nullopt, {}};
    auto t = http::send(client.agent(), req, range);
    if (!t) return t;
    if (const auto length = (*t)->content_length(); length && *length > MAX_DOWNLOAD_BYTES)
        return std::unexpected(too_large());
    return t;
}

// Hands the body to `sink` piece by piece through one buffer per thread, reused for every
// download: fresh memory costs a page fault per page on first touch, which on a virtual
// machine can cost more than the transfer itself.
std::expected<std::uint64_t, SyncError> pump(http::Transfer& t, const BlobSink& sink) {
    thread_local std::vector<char> buf(256 * 1024);
    std::uint64_t total = 0;
    for (;;) {
        auto n = t.read(std::span<char>(buf.data(), buf.size()));
        if (!n) return std::unexpected(SyncError::offline(n.error()));
        if (*n == 0) return total;
        // Stops reading once the body passes the cap: nothing is kept of an oversize blob.
        if (total + *n > MAX_DOWNLOAD_BYTES) return std::unexpected(too_large());
        total += *n;
        if (auto r = sink(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(buf.data()), *n)); !r)
            return std::unexpected(r.error());
    }
}

}  // namespace

std::expected<std::uint64_t, SyncError> download_blob_to(const http::RemoteClient& client, std::string_view hash,
                                                         std::uint64_t offset, const BlobSink& sink) {
    auto t = open_download(client, hash, offset);
    if (!t) return std::unexpected(t.error());
    return pump(**t, sink);
}

std::expected<std::vector<std::uint8_t>, SyncError> download_blob(const http::RemoteClient& client,
                                                                  std::string_view hash, std::uint64_t offset) {
    auto t = open_download(client, hash, offset);
    if (!t) return std::unexpected(t.error());
    std::vector<std::uint8_t> out;
    if (const auto length = (*t)->content_length()) {
        out.reserve(static_cast<std::size_t>(*length));
        common::prefer_huge_pages(out.data(), out.capacity());
    }
    auto got = pump(**t, [&](std::span<const std::uint8_t> piece) -> std::expected<void, SyncError> {
        out.insert(out.end(), piece.begin(), piece.end());
        return {};
    });
    if (!got) return std::unexpected(got.error());
    return out;
}

namespace {

SyncError store_error(const repo::RepoError& e) { return SyncError::server(e.message()); }

// A blob this large, or of unknown length, is written by a helper thread while this one
// receives the next piece: the digest and the disk then keep pace with the transfer instead
// of adding to it. Smaller ones are written in line (a thread costs more than they do).
constexpr std::uint64_t kPipelineFrom = 2 * 1024 * 1024;
constexpr std::size_t kPipePiece = 1024 * 1024;
constexpr std::size_t kPipeDepth = 4;

std::expected<std::uint64_t, SyncError> pump_pipelined(http::Transfer& t, repo::BlobWriter& writer) {
    // The pieces are this thread's and reused by its every large download (no page faults
    // on fresh memory); the helper only reads the ones it is handed.
    thread_local std::array<std::vector<char>, kPipeDepth> own_pieces;
    // Named through a plain reference: inside the helper the thread_local's name would mean
    // the helper's own (empty) copy.
    std::array<std::vector<char>, kPipeDepth>& pieces = own_pieces;
    for (auto& p : pieces)
        if (p.size() != kPipePiece) p.resize(kPipePiece);
    struct Piece {
        std::size_t index;
        std::size_t size;
    };
    common::Channel<Piece> filled(kPipeDepth);
    common::Channel<std::size_t> empty(kPipeDepth);
    for (std::size_t i = 0; i < kPipeDepth; ++i) (void)empty.send(i);
    std::atomic<bool> write_failed = false;
    std::optional<SyncError> write_error;  // the helper's, read after the join
    std::thread helper([&] {
        common::set_current_thread_name("blob-write");
        while (auto piece = filled.recv()) {
            const auto* data = reinterpret_cast<const unsigned char*>(pieces[piece->index].data());
            if (auto w = writer.write(std::span<const unsigned char>(data, piece->size)); !w) {
                write_error = store_error(w.error());
                write_failed = true;
                empty.close();
                return;
            }
            (void)empty.send(piece->index);
        }
    });
    std::expected<std::uint64_t, SyncError> outcome = 0;
    std::uint64_t total = 0;
    for (bool end = false; !end && !write_failed;) {
        const auto index = empty.recv();
        if (!index) break;
        char* piece = pieces[*index].data();
        std::size_t used = 0;
        while (used < kPipePiece) {
            auto n = t.read(std::span<char>(piece + used, kPipePiece - used));
            if (!n) {
                outcome = std::unexpected(SyncError::offline(n.error()));
                break;
            }
            if (*n == 0) {
                end = true;
                break;
            }
            // Stops reading once the body passes the cap: nothing is kept of an oversize blob.
            if (total + used + *n > MAX_DOWNLOAD_BYTES) {
                outcome = std::unexpected(too_large());
                break;
            }
            used += *n;
        }
        if (!outcome) break;
        total += used;
        if (used > 0 && filled.send(Piece{*index, used}) != common::SendResult::Sent) break;
    }
    filled.close();
    helper.join();
    if (!outcome) return outcome;
    if (write_error) return std::unexpected(std::move(*write_error));
    return total;
}

}  // namespace

std::expected<std::filesystem::path, SyncError> download_blob_into(repo::FileBlobStore& store,
                                                                   const http::RemoteClient& client,
                                                                   repo::BlobClass cls, std::string_view hash) {
    auto writer = store.begin_put(cls, hash);
    if (!writer) return std::unexpected(store_error(writer.error()));
    auto t = open_download(client, hash, 0);
    if (!t) return std::unexpected(t.error());  // the writer, dropped, removes what it wrote
    const auto length = (*t)->content_length();
    auto got = !length || *length >= kPipelineFrom
                   ? pump_pipelined(**t, *writer)
                   : pump(**t, [&](std::span<const std::uint8_t> piece) -> std::expected<void, SyncError> {
                         if (auto w = writer->write(piece); !w) return std::unexpected(store_error(w.error()));
                         return {};
                     });
    if (!got) return std::unexpected(got.error());
    auto stored = writer->commit();
    if (!stored) return std::unexpected(store_error(stored.error()));
    return std::move(*stored);
}

std::optional<std::vector<std::uint8_t>> blob_cache_fetch(BlobCache& cache, std::string_view cls,
                                                          std::string_view hash) {
    const bool valid = repo::blobs::is_valid_hash(hash);
    if (valid) {
        auto found = cache.store.locate(hash);
        if (found && *found) return read_file((*found)->first);  // unreadable: nothing, no download
    }
    auto remote = cache.remote->get();
    if (!remote) return std::nullopt;
    const http::RemoteClient client = http::bearer_client(remote->first, remote->second, cache.agent);
    const auto c = repo::parse_blob_class(cls);
    if (valid && c) {
        // Into the store as it arrives; what is returned is read back from the stored file.
        auto stored = download_blob_into(cache.store, client, *c, hash);
        if (!stored) return std::nullopt;
        return read_file(*stored);
    }
    // A name that is no hash, or a class the store does not know: checked, never stored.
    auto bytes = download_blob(client, hash, 0);
    if (!bytes) return std::nullopt;
    const std::string digest = repo::blobs::sha256_hex(std::span<const unsigned char>(bytes->data(), bytes->size()));
    if (digest != hash) return std::nullopt;
    return std::move(*bytes);
}

std::optional<media::RgbaImage> load_item_image(BlobCache& cache, std::string_view cls, std::string_view hash) {
    auto bytes = blob_cache_fetch(cache, cls, hash);
    if (!bytes) return std::nullopt;
    // The other side chooses these bytes, and a file of a few hundred bytes can describe a
    // picture of 16384 x 16384, a gigabyte of pixels: a thumbnail or preview larger than the
    // import makes them was not made here and is not decoded.
    const std::optional<std::uint32_t> edge = cls == "thumb"     ? std::optional(THUMB_MAX_EDGE)
                                              : cls == "preview" ? std::optional(PREVIEW_MAX_EDGE)
                                                                 : std::nullopt;
    if (edge) {
        const auto size = media::video::avif::coded_size(*bytes);
        if (!size || size->first > *edge || size->second > *edge) return std::nullopt;
    }
    auto img = media::video::avif::decode_avif(*bytes);
    if (!img) return std::nullopt;
    return std::move(*img);
}

}  // namespace pixorafe::sync::blobcache
