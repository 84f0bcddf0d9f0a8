#include "pixorafe/app/workers.hpp"

#include <thread>

#include "pixorafe/app/data_dir.hpp"
#include "pixorafe/ingest/backfill.hpp"
#include "pixorafe/ingest/detect.hpp"
#include "pixorafe/ingest/detect_worker.hpp"

namespace pixorafe::app {

void start_detection(App& app) {
    if (app.detect_tx) return;
    app.detect_tx = common::make_channel<ingest::detect_worker::Wake>();
    app.model_files = ingest::detect_worker::all_model_files();
    app.detect_status = "starting\u2026";
    auto cache = std::make_shared<sync::blobcache::BlobCache>(
        sync::blobcache::BlobCache{pixoraserver::repo::FileBlobStore(app.data_dir), app.shared_session});
    ingest::detect_worker::Setup setup;
    setup.replica_path = app.replica_path();
    setup.models_dir = ingest::detect::models_dir(app.data_dir);
    setup.loader = ingest::detect_worker::blob_cache_loader(std::move(cache));
    setup.events = app.events_tx;
    setup.control = app.detect_tx;
    ingest::detect_worker::spawn(std::move(setup));
}

void backfill_worker(const std::filesystem::path& replica_path, const std::filesystem::path& data_dir,
                     const WorkerSender& events) {
    auto replica = sync::replica::open_replica(replica_path);
    if (!replica) return;
    pixoraserver::repo::FileBlobStore store(data_dir);
    auto done = ingest::backfill_derivatives(*replica, store);
    if (events) (void)events->send(WorkerEvent::BackfillFinished{done ? *done : 0});
}

void start_backfill(App& app) {
    std::thread([path = app.replica_path(), dir = app.data_dir, events = app.events_tx] {
        backfill_worker(path, dir, events);
    }).detach();
}

std::optional<gfx::bitmap::Bitmap> load_tile(sync::blobcache::BlobCache& cache, const state::cache::TileRequest& request) {
    auto image = sync::blobcache::load_item_image(cache, request.preview ? "preview" : "thumb", request.hash);
    if (!image) return std::nullopt;
    auto bitmap = gfx::bitmap::Bitmap::from_rgba(image->width, image->height, std::move(image->pixels), true);
    if (!bitmap) return std::nullopt;
    return std::move(*bitmap);
}

void tile_loader(common::ChannelPtr<state::cache::TileRequest> requests, WorkerSender events,
                 sync::blobcache::BlobCache cache) {
    if (!requests || !events) return;
    while (auto request = requests->recv()) {
        WorkerEvent::TileLoaded loaded{request->key, load_tile(cache, *request), request->preview};
        if (events->send(std::move(loaded)) == common::SendResult::Closed) return;
    }
}

common::ChannelPtr<state::cache::TileRequest> start_tile_loaders(const App& app) {
    auto requests = common::make_channel<state::cache::TileRequest>(TILE_REQUEST_CAPACITY);
    for (int i = 0; i < 2; ++i) {
        std::thread(tile_loader, requests, app.events_tx,
                    sync::blobcache::BlobCache{pixoraserver::repo::FileBlobStore(app.data_dir), app.shared_session})
            .detach();
    }
    return requests;
}

}  // namespace pixorafe::app
