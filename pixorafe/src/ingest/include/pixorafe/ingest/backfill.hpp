#pragma once
// The back-fill of derived images: thumbnails and previews for items imported while no AVIF
// encoder was usable, made from the imported files in the blob store and queued through the
// outbox under an if-null guard.

#include <cstdint>
#include <expected>

#include "pixorafe/ingest/error.hpp"
#include "pixorafe/ingest/sources.hpp"
#include "pixorafe/sync/replica/replica.hpp"
#include "pixoraserver_repo/blobs.hpp"

namespace pixorafe::ingest {

// The number of items whose change was queued. Only loading the item list can fail the pass; an
// item that fails is left as it was and stays a candidate. As in the import, an original larger
// than in_memory_limit is never held whole: its head gives the metadata and ffmpeg decodes it.
std::expected<std::uint64_t, ImportError> backfill_derivatives(sync::replica::Replica& replica,
                                                               pixoraserver::repo::BlobStore& store,
                                                               std::uint64_t in_memory_limit = DEFAULT_IN_MEMORY_LIMIT);

}  // namespace pixorafe::ingest
