#pragma once
// The blob cache: a blob's bytes by its content hash, from the local blob store when it is
// there, otherwise downloaded from the connected server, checked against the hash and kept
// in the local store for next time.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "media/image.hpp"
#include "pixorafe/sync/http/client.hpp"
#include "pixorafe/sync/sync_error.hpp"
#include "pixoraserver_repo/blobs.hpp"

namespace pixorafe::sync::blobcache {

// The largest blob a download accepts; thumbnails and previews are far smaller.
inline constexpr std::uint64_t MAX_DOWNLOAD_BYTES = 67'108'864;

// The server to download from: its URL and token, or nothing for the local library.
class RemoteCell {
public:
    using Value = std::optional<std::pair<std::string, std::string>>;
    Value get() const {
        std::lock_guard lock(mu_);
        return value_;
    }
    void set(Value v) {
        std::lock_guard lock(mu_);
        value_ = std::move(v);
    }

private:
    mutable std::mutex mu_;
    Value value_;
};

struct BlobCache {
    pixoraserver::repo::FileBlobStore store;
    std::shared_ptr<RemoteCell> remote = std::make_shared<RemoteCell>();
    http::Agent agent = http::Agent();
};

// The blob's bytes, or nothing on any failure. A downloaded blob is stored under `cls`.
std::optional<std::vector<std::uint8_t>> blob_cache_fetch(BlobCache& cache, std::string_view cls,
                                                          std::string_view hash);

// GET "/api/blobs/{hash}" with "Range: bytes={offset}-": the bytes from the offset on.
// More than MAX_DOWNLOAD_BYTES is refused with "server: blob larger than 67108864 bytes".
std::expected<std::vector<std::uint8_t>, SyncError> download_blob(const http::RemoteClient& client,
                                                                  std::string_view hash, std::uint64_t offset);

// Takes each piece of a download as it arrives; an error ends the download with it.
using BlobSink = std::function<std::expected<void, SyncError>(std::span<const std::uint8_t>)>;

// The same request as download_blob with the bytes handed to `sink` as they arrive instead of
// gathered: nothing of the blob is held in memory. The same cap; answers how many bytes
// came. On an error the sink may have had part of the blob.
std::expected<std::uint64_t, SyncError> download_blob_to(const http::RemoteClient& client, std::string_view hash,
                                                         std::uint64_t offset, const BlobSink& sink);

// Downloads a whole blob straight into `store` under `cls`: written to its staging file as
// it arrives and hashed on the way, stored under its name only when the SHA-256 equals it
// (Server "blob content does not match hash {hash}" otherwise), nothing kept on any
// failure. Answers the stored file.
std::expected<std::filesystem::path, SyncError> download_blob_into(pixoraserver::repo::FileBlobStore& store,
                                                                   const http::RemoteClient& client,
                                                                   pixoraserver::repo::BlobClass cls,
                                                                   std::string_view hash);

// The blob decoded as an AVIF still, or nothing; nothing as well for a "thumb" or "preview"
// whose picture is larger than THUMB_MAX_EDGE or PREVIEW_MAX_EDGE on a side (edges.hpp).
std::optional<media::RgbaImage> load_item_image(BlobCache& cache, std::string_view cls, std::string_view hash);

}  // namespace pixorafe::sync::blobcache
