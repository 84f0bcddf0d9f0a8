// The blob cache: local hits, downloads checked against the hash and kept under the
// caller's class, failures that give nothing, against scripted servers that count requests.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <cstring>
#include <fstream>

#include "http_support.hpp"
#include "pixorafe/sync/blobcache/blobcache.hpp"
#include "pixoraserver_repo/util.hpp"
#include "test_support.hpp"

namespace pixorafe::sync::blobcache {
namespace {

namespace repo = pixoraserver::repo;

std::string hash_of(std::string_view bytes) { return repo::blobs::sha256_hex(bytes); }
std::vector<std::uint8_t> as_vec(std::string_view s) { return {s.begin(), s.end()}; }

std::string read_all(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// A server that answers every GET with `status` and `body`.
struct BlobAnswer {
    std::uint16_t status = 200;
    std::string body;
};

struct Cache {
    testing::TempDir dir;
    BlobCache cache{repo::FileBlobStore(dir / "blobs")};
    void connect(const std::string& url) { cache.remote->set(std::make_pair(url, std::string("tok"))); }
    bool stored(repo::BlobClass c, const std::string& hash) {
        auto p = repo::blobs::blob_path(cache.store.root(), c, hash);
        return p && std::filesystem::exists(*p);
    }
    // Whether a download left a partial file behind.
    bool staging_left(const std::string& hash) {
        for (auto c : repo::kBlobClasses) {
            auto p = repo::blobs::staging_path(cache.store.root(), c, hash);
            if (p && std::filesystem::exists(*p)) return true;
        }
        return false;
    }
};

testing::ScriptedServer answering(const BlobAnswer& a) {
    return testing::ScriptedServer([a](const httplib::Request&, httplib::Connection&) -> httplib::HandlerOutcome {
        return httplib::Response::json_bytes_with_status(httplib::Status{a.status, "Status"}, a.body);
    });
}

TEST(BlobCache, LocalBlobsComeFromDiskWithoutARequest) {
    Cache c;
    const std::string bytes = "a local original";
    ASSERT_TRUE(c.cache.store.put(repo::BlobClass::Orig, hash_of(bytes), bytes));
    auto srv = answering({200, "other"});
    c.connect(srv.url());

    EXPECT_EQ(blob_cache_fetch(c.cache, "thumb", hash_of(bytes)), as_vec(bytes));  // any class
    EXPECT_EQ(srv.requests().size(), 0u);

    // Missing, with no server: nothing, and nothing asked.
    c.cache.remote->set(std::nullopt);
    EXPECT_EQ(blob_cache_fetch(c.cache, "thumb", hash_of("missing")), std::nullopt);
    EXPECT_EQ(srv.requests().size(), 0u);

    // A local file that cannot be read gives nothing and asks nothing.
    c.connect(srv.url());
    const std::string unreadable = hash_of("unreadable");
    auto p = repo::blobs::blob_path(c.cache.store.root(), repo::BlobClass::Thumb, unreadable);
    ASSERT_TRUE(p);
    std::filesystem::create_directories(*p);  // a directory where the file should be: read fails
    EXPECT_EQ(blob_cache_fetch(c.cache, "thumb", unreadable), std::nullopt);
    EXPECT_EQ(srv.requests().size(), 0u);
}

TEST(BlobCache, ADownloadIsCheckedKeptUnderTheCallersClassAndThenServedFromDisk) {
    Cache c;
    const std::string bytes = "thumbnail bytes from the server";
    const std::string h = hash_of(bytes);
    auto srv = answering({200, bytes});
    c.connect(srv.url());

    EXPECT_EQ(blob_cache_fetch(c.cache, "preview", h), as_vec(bytes));
    ASSERT_EQ(srv.requests().size(), 1u);
    const auto req = srv.requests()[0];
    EXPECT_EQ(req.target, "/api/blobs/" + h);
    EXPECT_EQ(req.header("Range"), std::optional<std::string>("bytes=0-"));
    EXPECT_EQ(req.header("Authorization"), std::optional<std::string>("Bearer tok"));
    EXPECT_TRUE(c.stored(repo::BlobClass::Preview, h));
    EXPECT_FALSE(c.stored(repo::BlobClass::Thumb, h));

    EXPECT_EQ(blob_cache_fetch(c.cache, "thumb", h), as_vec(bytes));
    EXPECT_EQ(srv.requests().size(), 1u);
}

TEST(BlobCache, WrongBytesAndFailingServersGiveNothingAndStoreNothing) {
    // Bytes that do not hash to the name: nothing kept, and the next fetch asks again.
    {
        Cache c;
        const std::string h = hash_of("the real bytes");
        auto srv = answering({200, "forged bytes"});
        c.connect(srv.url());
        EXPECT_EQ(blob_cache_fetch(c.cache, "thumb", h), std::nullopt);
        EXPECT_EQ(blob_cache_fetch(c.cache, "thumb", h), std::nullopt);
        EXPECT_EQ(srv.requests().size(), 2u);
        for (auto cls : repo::kBlobClasses) EXPECT_FALSE(c.stored(cls, h));
        EXPECT_FALSE(c.staging_left(h));
        auto into = download_blob_into(c.cache.store, http::bearer_client(srv.url(), "tok"), repo::BlobClass::Thumb, h);
        ASSERT_FALSE(into);
        EXPECT_EQ(into.error().message(), "server: blob content does not match hash " + h);
        EXPECT_FALSE(c.staging_left(h));
    }
    // An upper-case name never matches the digest.
    {
        Cache c;
        const std::string bytes = "x";
        std::string upper = hash_of(bytes);
        for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        auto srv = answering({200, bytes});
        c.connect(srv.url());
        EXPECT_EQ(blob_cache_fetch(c.cache, "thumb", upper), std::nullopt);
    }
    for (std::uint16_t status : {404, 426, 500}) {
        Cache c;
        auto srv = answering({status, "{}"});
        c.connect(srv.url());
        EXPECT_EQ(blob_cache_fetch(c.cache, "thumb", hash_of("y")), std::nullopt) << status;
        EXPECT_EQ(srv.requests().size(), 1u) << status;
    }
    // Unreachable: a port whose server has gone.
    {
        Cache c;
        std::string url;
        {
            auto srv = answering({200, ""});
            url = srv.url();
        }
        c.connect(url);
        EXPECT_EQ(blob_cache_fetch(c.cache, "thumb", hash_of("z")), std::nullopt);
        auto e = download_blob(http::bearer_client(url, "tok"), hash_of("z"), 0);
        ASSERT_FALSE(e);
        EXPECT_EQ(e.error().kind(), SyncError::Kind::Offline);
    }
}

TEST(BlobCache, AnOversizeBlobGivesNothingAndIsNotStored) {
    const std::string big(MAX_DOWNLOAD_BYTES + 1, 'b');
    const std::string h = hash_of(big);
    // Refused by its Content-Length, and without one as the body passes the cap.
    for (bool with_length : {true, false}) {
        Cache c;
        testing::ScriptedServer srv([&](const httplib::Request&, httplib::Connection& conn) -> httplib::HandlerOutcome {
            if (with_length) return httplib::Response::json_bytes_with_status(httplib::Status{200, "OK"}, big);
            (void)conn.write_all("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
            (void)conn.write_all(big);
            return httplib::Handled{};
        });
        c.connect(srv.url());
        auto d = download_blob(http::bearer_client(srv.url(), "tok"), h, 0);
        ASSERT_FALSE(d);
        EXPECT_EQ(d.error().message(), "server: blob larger than 67108864 bytes") << with_length;
        EXPECT_EQ(blob_cache_fetch(c.cache, "preview", h), std::nullopt);
        EXPECT_FALSE(c.stored(repo::BlobClass::Preview, h));
        EXPECT_FALSE(c.staging_left(h));
    }
}

TEST(BlobCache, ADownloadIsWrittenAsItArrivesAndACutOneLeavesNothing) {
    // Several pieces, written and hashed as they come: the stored file is the whole blob.
    std::string bytes(3 * 1024 * 1024 + 17, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131) >> 3);
    const std::string h = hash_of(bytes);
    {
        Cache c;
        auto srv = answering({200, bytes});
        auto p = download_blob_into(c.cache.store, http::bearer_client(srv.url(), "tok"), repo::BlobClass::Orig, h);
        ASSERT_TRUE(p) << p.error().message();
        EXPECT_EQ(*p, *repo::blobs::blob_path(c.cache.store.root(), repo::BlobClass::Orig, h));
        EXPECT_EQ(read_all(*p), bytes);
        EXPECT_FALSE(c.staging_left(h));
        std::uint64_t pieces = 0, total = 0;
        auto n = download_blob_to(http::bearer_client(srv.url(), "tok"), h, 0, [&](std::span<const std::uint8_t> piece) {
            ++pieces;
            total += piece.size();
            return std::expected<void, SyncError>();
        });
        ASSERT_TRUE(n);
        EXPECT_EQ(*n, bytes.size());
        EXPECT_EQ(total, bytes.size());
        EXPECT_GT(pieces, 1u);
        // A sink that fails ends the download with its error.
        auto stop = download_blob_to(http::bearer_client(srv.url(), "tok"), h, 0, [](std::span<const std::uint8_t>) {
            return std::expected<void, SyncError>(std::unexpected(SyncError::server("disk full")));
        });
        ASSERT_FALSE(stop);
        EXPECT_EQ(stop.error().message(), "server: disk full");
    }
    // The connection is cut after half of what the head promised: an error, and neither a
    // stored blob nor a partial file; the next fetch asks again.
    {
        Cache c;
        testing::ScriptedServer srv([&](const httplib::Request&, httplib::Connection& conn) -> httplib::HandlerOutcome {
            (void)conn.write_all(fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
                                             bytes.size()));
            (void)conn.write_all(std::string_view(bytes).substr(0, bytes.size() / 2));
            if (auto* tcp = dynamic_cast<httplib::TcpStream*>(&conn)) tcp->shutdown_write();
            return httplib::Handled{};
        });
        c.connect(srv.url());
        auto p = download_blob_into(c.cache.store, http::bearer_client(srv.url(), "tok"), repo::BlobClass::Preview, h);
        ASSERT_FALSE(p);
        EXPECT_EQ(p.error().kind(), SyncError::Kind::Offline);
        EXPECT_EQ(blob_cache_fetch(c.cache, "preview", h), std::nullopt);
        EXPECT_EQ(srv.requests().size(), 2u);
        for (auto cls : repo::kBlobClasses) EXPECT_FALSE(c.stored(cls, h));
        EXPECT_FALSE(c.staging_left(h));
    }
}

// Large blobs are written by a helper thread while the next piece arrives: a body that does
// not hash to its name and a disk that refuses to grow the file both leave nothing, and the
// next fetch asks again.
TEST(BlobCache, ALargeDownloadIsCheckedAndAFailingDiskLeavesNothing) {
    std::string bytes(6 * 1024 * 1024 + 5, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 11);
    std::string forged = bytes;
    forged[forged.size() / 2] ^= 1;
    const std::string h = hash_of(bytes);
    {
        Cache c;
        auto srv = answering({200, forged});
        auto p = download_blob_into(c.cache.store, http::bearer_client(srv.url(), "tok"), repo::BlobClass::Preview, h);
        ASSERT_FALSE(p);
        EXPECT_EQ(p.error().message(), "server: blob content does not match hash " + h);
        for (auto cls : repo::kBlobClasses) EXPECT_FALSE(c.stored(cls, h));
        EXPECT_FALSE(c.staging_left(h));
    }
    {
        Cache c;
        auto srv = answering({200, bytes});
        struct rlimit old{};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
        auto* old_handler = std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit small = old;
        small.rlim_cur = 3 * 1024 * 1024;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
        auto p = download_blob_into(c.cache.store, http::bearer_client(srv.url(), "tok"), repo::BlobClass::Preview, h);
        ::setrlimit(RLIMIT_FSIZE, &old);
        std::signal(SIGXFSZ, old_handler);
        ASSERT_FALSE(p);
        EXPECT_EQ(p.error().message(), "server: io: " + std::string(std::strerror(EFBIG)) + " (os error 27)");
        EXPECT_FALSE(c.staging_left(h));
        EXPECT_FALSE(c.stored(repo::BlobClass::Preview, h));
        // With room again the same download is stored whole.
        auto again = download_blob_into(c.cache.store, http::bearer_client(srv.url(), "tok"), repo::BlobClass::Preview, h);
        ASSERT_TRUE(again) << again.error().message();
        EXPECT_EQ(read_all(*again), bytes);
        EXPECT_EQ(srv.requests().size(), 2u);
    }
}

TEST(BlobCache, AnAvifFromFfmpegDecodesAndJunkDoesNot) {
    Cache c;
    const auto out = c.dir / "still.avif";
    const std::string cmd = fmt::format(
        "ffmpeg -nostdin -loglevel error -y -f lavfi -i color=c=red:s=64x48 -frames:v 1 -c:v libaom-av1 "
        "-cpu-used 8 -still-picture 1 -pix_fmt yuv420p -f avif '{}'",
        out.string());
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    const std::string avif = read_all(out);
    ASSERT_FALSE(avif.empty());
    auto srv = answering({200, avif});
    c.connect(srv.url());
    auto img = load_item_image(c.cache, "thumb", hash_of(avif));
    ASSERT_TRUE(img);
    EXPECT_EQ(img->width, 64u);
    EXPECT_EQ(img->height, 48u);
    EXPECT_TRUE(c.stored(repo::BlobClass::Thumb, hash_of(avif)));

    const std::string junk = "not an image at all";
    ASSERT_TRUE(c.cache.store.put(repo::BlobClass::Thumb, hash_of(junk), junk));
    EXPECT_EQ(load_item_image(c.cache, "thumb", hash_of(junk)), std::nullopt);
}

// A thumbnail or preview larger than the import makes them (512 and 2048 on the longest side) is
// not decoded: the other side chooses these bytes, and a file of a few hundred bytes can describe
// a picture of 16384 x 16384, a gigabyte of pixels per tile.
TEST(BlobCache, APictureLargerThanItsClassAllowsIsNotDecoded) {
    Cache c;
    const struct {
        const char* cls;
        repo::BlobClass stored_as;
        const char* size;
        bool decodes;
    } cases[] = {
        {"thumb", repo::BlobClass::Thumb, "512x8", true},
        {"thumb", repo::BlobClass::Thumb, "514x8", false},
        {"thumb", repo::BlobClass::Thumb, "8x514", false},
        {"preview", repo::BlobClass::Preview, "2048x8", true},
        {"preview", repo::BlobClass::Preview, "2050x8", false},
    };
    for (const auto& cs : cases) {
        SCOPED_TRACE(fmt::format("{} {}", cs.cls, cs.size));
        const auto out = c.dir / fmt::format("{}-{}.avif", cs.cls, cs.size);
        const std::string cmd = fmt::format(
            "ffmpeg -nostdin -loglevel error -y -f lavfi -i color=c=red:s={} -frames:v 1 -c:v libaom-av1 "
            "-cpu-used 8 -still-picture 1 -pix_fmt yuv420p -f avif '{}'",
            cs.size, out.string());
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
        const std::string avif = read_all(out);
        ASSERT_TRUE(c.cache.store.put(cs.stored_as, hash_of(avif), avif));
        auto img = load_item_image(c.cache, cs.cls, hash_of(avif));
        EXPECT_EQ(img.has_value(), cs.decodes);
    }
}

}  // namespace
}  // namespace pixorafe::sync::blobcache
