#pragma once
// The App's background threads that run for the whole program: detection, the back-fill of
// derived images and the two tile loaders. Each reports only through the App's event channel.

#include <memory>
#include <mutex>

#include "common/channel.hpp"
#include "pixorafe/app/app.hpp"

namespace pixorafe::app {

// Room of the tile request channel; a request offered while it is full is dropped.
inline constexpr std::size_t TILE_REQUEST_CAPACITY = 1024;

// Starts the detection thread once; a second call does nothing.
void start_detection(App& app);
// Starts the detached back-fill thread: it posts BackfillFinished with the items it completed.
void start_backfill(App& app);
// The back-fill thread's body: 0 when the replica does not open or the back-fill fails.
void backfill_worker(const std::filesystem::path& replica_path, const std::filesystem::path& data_dir,
                     const WorkerSender& events);

// Creates the request channel and starts the two detached tile loaders on it.
common::ChannelPtr<state::cache::TileRequest> start_tile_loaders(const App& app);
// One request's answer: the decoded picture, or none when the blob is missing, not an AVIF still
// or too large.
std::optional<gfx::bitmap::Bitmap> load_tile(sync::blobcache::BlobCache& cache, const state::cache::TileRequest& request);
// A loader's loop: until the request channel closes or the App is gone.
void tile_loader(common::ChannelPtr<state::cache::TileRequest> requests, WorkerSender events,
                 sync::blobcache::BlobCache cache);

}  // namespace pixorafe::app
