// The tile loaders on AVIF stills made by the installed ffmpeg: thumbs and previews decode to
// their colours, failures are reported without a bitmap, a blob only the server has is fetched,
// and the App shows a loaded tile in place of its temporary picture.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "http_support.hpp"
#include "pixorafe/app/app.hpp"
#include "pixorafe/app/workers.hpp"
#include "pixoraserver_repo/util.hpp"
#include "test_support.hpp"

namespace {

using namespace pixorafe;
using namespace std::chrono_literals;
using app::WorkerEvent;
namespace repo = pixoraserver::repo;

struct Colour {
    std::uint8_t r, g, b;
};

// A w × h AVIF still of one colour, encoded by ffmpeg's AV1 encoder as the import encodes its
// thumbs and previews (BT.709, limited range, 4:2:0).
std::string ffmpeg_avif(const std::filesystem::path& dir, Colour c, std::uint32_t w, std::uint32_t h) {
    const auto out = dir / fmt::format("{:02x}{:02x}{:02x}-{}x{}.avif", c.r, c.g, c.b, w, h);
    // The colour as exact RGB, scaled to size (the source stops at 16,384 pixels).
    const std::string cmd = fmt::format(
        "ffmpeg -nostdin -loglevel error -y -f lavfi -i color=c=0x{:02x}{:02x}{:02x}:s=64x64,format=rgb24 "
        "-frames:v 1 -vf scale={}:{}:flags=neighbor,scale=out_color_matrix=bt709:out_range=tv -colorspace bt709 "
        "-pix_fmt yuv420p -c:v libaom-av1 -cpu-used 8 -crf 20 -b:v 0 -still-picture 1 -f avif '{}'",
        c.r, c.g, c.b, w, h, out.string());
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::ifstream in(out, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

std::string hash_of(std::string_view bytes) { return repo::blobs::sha256_hex(bytes); }

// Every pixel within ±4 of the colour, and opaque.
void expect_colour(const gfx::bitmap::Bitmap& b, Colour c) {
    int worst = 0;
    for (std::size_t i = 0; i < std::size_t{b.w} * b.h * 4; i += 4) {
        const std::uint8_t* p = b.rgba() + i;
        worst = std::max({worst, std::abs(p[0] - c.r), std::abs(p[1] - c.g), std::abs(p[2] - c.b)});
        ASSERT_EQ(p[3], 255);
    }
    EXPECT_LE(worst, 4);
}

// Runs one loader over the requests to the end and answers what it posted.
std::vector<WorkerEvent::TileLoaded> load_all(sync::blobcache::BlobCache cache,
                                              const std::vector<state::cache::TileRequest>& requests) {
    auto channel = common::make_channel<state::cache::TileRequest>(app::TILE_REQUEST_CAPACITY);
    for (const auto& r : requests) (void)channel->send(r);
    channel->close();
    auto events = common::make_channel<WorkerEvent>(256);
    app::tile_loader(channel, events, std::move(cache));
    std::vector<WorkerEvent::TileLoaded> out;
    while (auto e = events->try_recv()) out.push_back(std::get<WorkerEvent::TileLoaded>(std::move(e->value)));
    return out;
}

constexpr Colour kThumb{0x33, 0x66, 0xcc}, kPreview{0xe0, 0x80, 0x20};

TEST(TileLoader, ThumbsAndPreviewsDecodeToTheirColours) {
    sync::testing::TempDir dir;
    repo::FileBlobStore store(dir / "data");
    const std::string thumb = ffmpeg_avif(dir.path(), kThumb, 96, 64);
    const std::string preview = ffmpeg_avif(dir.path(), kPreview, 200, 150);
    ASSERT_TRUE(store.put(repo::BlobClass::Thumb, hash_of(thumb), thumb));
    ASSERT_TRUE(store.put(repo::BlobClass::Preview, hash_of(preview), preview));
    auto got = load_all(sync::blobcache::BlobCache{store},
                        {{"t", hash_of(thumb), false}, {"p", hash_of(preview), true}});
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].key, "t");
    EXPECT_FALSE(got[0].preview);
    ASSERT_TRUE(got[0].bitmap);
    EXPECT_EQ(got[0].bitmap->w, 96u);
    EXPECT_EQ(got[0].bitmap->h, 64u);
    EXPECT_TRUE(got[0].bitmap->opaque);
    expect_colour(*got[0].bitmap, kThumb);
    EXPECT_EQ(got[1].key, "p");
    EXPECT_TRUE(got[1].preview);
    ASSERT_TRUE(got[1].bitmap);
    EXPECT_EQ(got[1].bitmap->w, 200u);
    expect_colour(*got[1].bitmap, kPreview);
}

// A missing blob, bytes that are no AVIF and a still wider than 16,384 pixels are each reported
// without a bitmap, and the loader goes on with the next request.
TEST(TileLoader, FailuresAreReportedWithoutABitmap) {
    sync::testing::TempDir dir;
    repo::FileBlobStore store(dir / "data");
    const std::string junk = "not a picture at all";
    const std::string wide = ffmpeg_avif(dir.path(), kThumb, 16385, 16);
    const std::string good = ffmpeg_avif(dir.path(), kThumb, 32, 32);
    ASSERT_FALSE(wide.empty());
    for (const auto* b : {&junk, &wide, &good}) ASSERT_TRUE(store.put(repo::BlobClass::Thumb, hash_of(*b), *b));
    auto got = load_all(sync::blobcache::BlobCache{store}, {{"missing", hash_of("nowhere"), false},
                                                            {"junk", hash_of(junk), false},
                                                            {"wide", hash_of(wide), false},
                                                            {"good", hash_of(good), false}});
    ASSERT_EQ(got.size(), 4u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(got[i].bitmap) << got[i].key << " " << (got[i].bitmap ? got[i].bitmap->debug() : "");
    }
    EXPECT_EQ(got[2].key, "wide");
    ASSERT_TRUE(got[3].bitmap);
    expect_colour(*got[3].bitmap, kThumb);
}

// A thumb only the server holds is downloaded with the session's token, decoded and kept.
TEST(TileLoader, ABlobOnlyTheServerHasIsFetched) {
    sync::testing::TempDir dir;
    const std::string thumb = ffmpeg_avif(dir.path(), kThumb, 48, 48);
    const std::string hash = hash_of(thumb);
    sync::testing::ScriptedServer server([&](const httplib::Request& req, httplib::Connection&) {
        if (req.target == "/api/blobs/" + hash)
            return httplib::HandlerOutcome(httplib::Response::json_bytes_with_status(httplib::Status{200, "OK"}, thumb));
        return httplib::HandlerOutcome(sync::testing::json_answer(404, R"({"error":"not found"})"));
    });
    sync::blobcache::BlobCache cache{repo::FileBlobStore(dir / "data")};
    cache.remote->set(std::make_pair(server.url(), std::string("T-9")));
    auto got = load_all(cache, {{"t", hash, false}});
    ASSERT_EQ(got.size(), 1u);
    ASSERT_TRUE(got[0].bitmap);
    expect_colour(*got[0].bitmap, kThumb);
    ASSERT_FALSE(server.requests().empty());
    EXPECT_EQ(server.requests().front().header("authorization").value_or(""), "Bearer T-9");
    auto kept = repo::blobs::blob_path(dir / "data", repo::BlobClass::Thumb, hash);
    ASSERT_TRUE(kept);
    EXPECT_TRUE(std::filesystem::exists(*kept));
}

// Through the App: a timeline tile starts as its temporary picture and, after the frames that
// carry the request to the loaders and their answer back, is the decoded thumbnail.
TEST(TileLoader, TheAppReplacesTheTemporaryPicture) {
    sync::testing::TempDir dir;
    auto a = app::App::open_local(dir / "data", "ann");
    ASSERT_TRUE(a) << a.error();
    const std::string thumb = ffmpeg_avif(dir.path(), kThumb, 64, 48);
    ASSERT_TRUE(repo::FileBlobStore(a->data_dir).put(repo::BlobClass::Thumb, hash_of(thumb), thumb));
    const auto first = a->tiles.get("item-1", "", hash_of(thumb));
    EXPECT_EQ(first.w, 8u) << "the static tile while loading";
    const auto generation = a->tile_generation;
    for (int i = 0; i < 500 && !a->tiles.loaded_thumbs.contains(std::string("item-1")); ++i) {
        a->tick(0);
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(a->tiles.loaded_thumbs.contains(std::string("item-1")));
    EXPECT_GT(a->tile_generation, generation);
    const auto shown = a->tiles.get("item-1", "", hash_of(thumb));
    EXPECT_EQ(shown.w, 64u);
    EXPECT_EQ(shown.h, 48u);
    expect_colour(shown, kThumb);
    EXPECT_TRUE(a->tiles.take_requests().empty()) << "a loaded key is not asked for again";
}

}  // namespace
