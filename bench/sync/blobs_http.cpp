// blobs_http: blob transfers of the sync client over loopback against a real pixoraserver,
// each against curl doing the same requests in the same run:
//
//   upload:   256 MiB through upload_blob (256 chunk PUTs) against one `curl -K` sending
//             the same 256 PUTs of another 256 MiB blob;
//   download: 48 MiB against `curl -o /dev/null` with the same Range header, three ways:
//             streamed and dropped (download_blob_to, what curl does), streamed into a blob
//             cache store (download_blob_into: written, hashed, synced, renamed), and
//             gathered in memory (download_blob);
//   small:    1,000 blobs of 16 KiB through download_blob against one curl fetching the
//             same URLs.
//
// Both send no "Expect: 100-continue" (the server never answers one; waiting for it would
// cost curl a second per chunk). The server path is the first argument, else the one beside the build tree. Prints MB/s,
// requests/s and the ratios ours/curl (higher is better for us).

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include <fmt/format.h>

#include "common/private_dir.hpp"
#include "pixorafe/sync/blobcache/blobcache.hpp"
#include "pixorafe/sync/replica/outbox.hpp"
#include "pixorafe/sync/replica/sync_pass.hpp"
#include "pixorafe/sync/upload/upload.hpp"
#include "pixoraserver_repo/util.hpp"
#include "server.hpp"

namespace {

[[noreturn]] void die(const std::string& text) {
    std::fprintf(stderr, "blobs_http: %s\n", text.c_str());
    stop_servers();
    std::exit(1);
}

namespace fs = std::filesystem;
using pixoraserver_types::ItemKind;
using pixoraserver_types::ItemRow;
using pixoraserver_types::Row;

std::string random_bytes(std::size_t n, std::uint32_t seed) {
    std::mt19937 g(seed);
    std::string s(n, '\0');
    for (std::size_t i = 0; i + 4 <= n; i += 4) {
        const std::uint32_t v = g();
        std::memcpy(s.data() + i, &v, 4);
    }
    return s;
}

void write_file(const fs::path& p, std::string_view b) {
    std::ofstream(p, std::ios::binary).write(b.data(), static_cast<std::streamsize>(b.size()));
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

int run(const std::string& cmd) { return std::system(cmd.c_str()); }

// Items naming the hashes, so that the account may read those blobs.
void own(const fs::path& work, const pixorafe::sync::http::RemoteClient& c, const std::vector<std::string>& hashes) {
    auto r = pixorafe::sync::replica::open_replica(work / "owner.sqlite");
    if (!r) die(r.error().message());
    int i = 0;
    for (const auto& h : hashes) {
        ItemRow x;
        x.id = fmt::format("{:08x}-0000-4000-8000-{:012x}", i, i);
        ++i;
        x.owner = "admin";
        x.scope = "user/admin";
        x.kind = ItemKind::Photo;
        x.orig_hash = h;
        x.placehash = "AAAA";
        if (auto e = pixorafe::sync::replica::outbox_enqueue(*r, "user/admin", Row(x)); !e) die(e.error().message());
    }
    const std::vector<std::string> scopes = {"user/admin"};
    auto p = pixorafe::sync::replica::sync_once(*r, c, scopes, [](auto) {});
    if (!p) die("push: " + p.error().message());
}

void upload_whole(const pixorafe::sync::http::RemoteClient& c, const std::string& bytes) {
    const std::string h = pixoraserver::repo::blobs::sha256_hex(bytes);
    if (auto u = pixorafe::sync::http::upload_bytes(c, "orig", h, bytes, 1'048'576); !u) die(u.error().message());
}

}  // namespace

int main(int argc, char** argv) {
    namespace http = pixorafe::sync::http;
    const fs::path self = fs::canonical("/proc/self/exe");
    fs::path bin = argc > 1 ? fs::path(argv[1]) : self.parent_path().parent_path().parent_path() / "pixoraserver";
    if (!fs::exists(bin)) die(fmt::format("no server program at {} (pass its path)", bin.string()));
    auto base = common::private_temp_dir();
    if (!base) die(base.error());
    const fs::path work = *base / fmt::format("bench-blobs-http-{}", ::getpid());
    fs::create_directories(work);
    Server server(bin, work / "server");
    const std::string token = server.token();
    const auto client = http::bearer_client(server.url(), token);
    const std::string auth = "Authorization: Bearer " + token;
    constexpr double MiB = 1'048'576.0;

    // --- upload: 256 MiB ---
    // Each round sends new blobs (their first bytes carry the round), so that the server
    // stores each anew; the two take turns going first, and the best of each is kept.
    constexpr std::size_t kBig = 256 * 1'048'576;
    std::string ours_bytes = random_bytes(kBig, 1), ref_bytes = random_bytes(kBig, 2);
    write_file(work / "ours.bin", ours_bytes);
    for (std::size_t i = 1; i < 256; ++i)
        write_file(work / fmt::format("c{:03}", i), std::string_view(ref_bytes).substr(i * 1'048'576, 1'048'576));
    double up_ours = 1e9, up_ref = 1e9;
    for (std::uint32_t round = 0; round < 3; ++round) {
        std::memcpy(ours_bytes.data(), &round, sizeof round);
        std::memcpy(ref_bytes.data(), &round, sizeof round);
        {
            std::fstream f(work / "ours.bin", std::ios::binary | std::ios::in | std::ios::out);
            f.write(ours_bytes.data(), sizeof round);
        }
        write_file(work / "c000", std::string_view(ref_bytes).substr(0, 1'048'576));
        const std::string ours_hash = pixoraserver::repo::blobs::sha256_hex(ours_bytes);
        const std::string ref_hash = pixoraserver::repo::blobs::sha256_hex(ref_bytes);
        {
            std::ofstream cfg(work / "up.cfg");
            for (std::size_t i = 0; i < 256; ++i)
                cfg << fmt::format("url = \"{}/api/blobs/{}?class=orig&offset={}&done={}\"\nupload-file = \"{}\"\n"
                                   "header = \"{}\"\nheader = \"Expect:\"\noutput = \"/dev/null\"\n{}",
                                   server.url(), ref_hash, i * 1'048'576, i == 255 ? 1 : 0,
                                   (work / fmt::format("c{:03}", i)).string(), auth, i == 255 ? "" : "next\n");
        }
        auto ours = [&] {
            const auto t = std::chrono::steady_clock::now();
            if (auto u = http::upload_blob(client, work / "ours.bin", "orig", ours_hash); !u)
                die("upload: " + u.error().text);
            up_ours = std::min(up_ours, seconds_since(t));
        };
        auto ref = [&] {
            const auto t = std::chrono::steady_clock::now();
            if (run(fmt::format("curl -sS -f -K '{}'", (work / "up.cfg").string())) != 0) die("curl upload failed");
            up_ref = std::min(up_ref, seconds_since(t));
        };
        if (round % 2 == 0) {
            ours();
            ref();
        } else {
            ref();
            ours();
        }
    }

    // --- download: 48 MiB ---
    const std::string mid = random_bytes(48 * 1'048'576, 3);
    const std::string mid_hash = pixoraserver::repo::blobs::sha256_hex(mid);
    upload_whole(client, mid);

    // --- small: 1,000 of 16 KiB ---
    std::vector<std::string> small_hashes;
    for (std::uint32_t i = 0; i < 1000; ++i) {
        const std::string b = random_bytes(16 * 1024, 100 + i);
        small_hashes.push_back(pixoraserver::repo::blobs::sha256_hex(b));
        upload_whole(client, b);
    }
    std::vector<std::string> owned = small_hashes;
    owned.push_back(mid_hash);
    own(work, client, owned);

    {
        std::ofstream cfg(work / "down.cfg");
        cfg << fmt::format("url = \"{}/api/blobs/{}\"\nheader = \"{}\"\nheader = \"Range: bytes=0-\"\noutput = \"/dev/null\"\n",
                           server.url(), mid_hash, auth);
    }
    // Each way in turn, several rounds, the best of each kept: the machine is shared.
    std::chrono::steady_clock::time_point t0;
    pixoraserver::repo::FileBlobStore cache(work / "cache");
    if (auto r = cache.put(pixoraserver::repo::BlobClass::Preview, small_hashes[0], random_bytes(16 * 1024, 100)); !r)
        die(r.error().message());
    namespace blobcache = pixorafe::sync::blobcache;
    double down_ref = 1e9, down_stream = 1e9, down_cache = 1e9, down_memory = 1e9, down_memory_first = 0;
    for (int round = 0; round < 5; ++round) {
        t0 = std::chrono::steady_clock::now();
        if (run(fmt::format("curl -sS -f -K '{}'", (work / "down.cfg").string())) != 0) die("curl download failed");
        down_ref = std::min(down_ref, seconds_since(t0));

        t0 = std::chrono::steady_clock::now();
        auto n = blobcache::download_blob_to(client, mid_hash, 0, [](auto) -> std::expected<void, pixorafe::sync::SyncError> {
            return {};
        });
        if (!n || *n != mid.size()) die("download: " + (n ? std::string("short") : n.error().message()));
        down_stream = std::min(down_stream, seconds_since(t0));

        // Into a blob cache that has had blobs before (its class directories exist), the
        // blob removed again after each round: written, hashed, synced and renamed.
        t0 = std::chrono::steady_clock::now();
        auto p = blobcache::download_blob_into(cache, client, pixoraserver::repo::BlobClass::Preview, mid_hash);
        if (!p) die("download into the cache: " + p.error().message());
        down_cache = std::min(down_cache, seconds_since(t0));
        if (auto r = cache.remove(pixoraserver::repo::BlobClass::Preview, mid_hash); !r) die(r.error().message());

        t0 = std::chrono::steady_clock::now();
        auto d = blobcache::download_blob(client, mid_hash, 0);
        if (!d || d->size() != mid.size()) die("download: " + (d ? std::string("short") : d.error().message()));
        if (round == 0) down_memory_first = seconds_since(t0);
        down_memory = std::min(down_memory, seconds_since(t0));
    }

    {
        std::ofstream cfg(work / "small.cfg");
        for (std::size_t i = 0; i < small_hashes.size(); ++i)
            cfg << fmt::format("url = \"{}/api/blobs/{}\"\nheader = \"{}\"\nheader = \"Range: bytes=0-\"\n"
                               "output = \"/dev/null\"\n{}",
                               server.url(), small_hashes[i], auth, i + 1 == small_hashes.size() ? "" : "next\n");
    }
    double small_ours = 1e9, small_ref = 1e9;
    for (int round = 0; round < 3; ++round) {
        t0 = std::chrono::steady_clock::now();
        for (const auto& h : small_hashes) {
            auto s = pixorafe::sync::blobcache::download_blob(client, h, 0);
            if (!s || s->size() != 16 * 1024) die("small download");
        }
        small_ours = std::min(small_ours, seconds_since(t0));
        t0 = std::chrono::steady_clock::now();
        if (run(fmt::format("curl -sS -f -K '{}'", (work / "small.cfg").string())) != 0) die("curl small failed");
        small_ref = std::min(small_ref, seconds_since(t0));
    }

    std::error_code ec;
    fs::remove_all(work, ec);

    std::printf("blobs_http over loopback against pixoraserver\n");
    std::printf("  upload 256 MiB, best of 3:   ours %8.1f MB/s   curl -K %8.1f MB/s   ratio %.2fx (target >= 0.9x)\n",
                256 / up_ours, 256 / up_ref, up_ref / up_ours);
    std::printf("  download 48 MiB, best of 5 (curl -o /dev/null %.1f MB/s):\n", 48 / down_ref);
    std::printf("    download_blob_to, bytes dropped       %8.1f MB/s   ratio %.2fx (target >= 0.9x)\n",
                48 / down_stream, down_ref / down_stream);
    std::printf("    download_blob_into, hashed and stored %8.1f MB/s   ratio %.2fx\n", 48 / down_cache,
                down_ref / down_cache);
    std::printf("    download_blob, gathered in memory     %8.1f MB/s   ratio %.2fx (first round %.2fx)\n",
                48 / down_memory, down_ref / down_memory, down_ref / down_memory_first);
    std::printf("  1,000 x 16 KiB, best of 3:   ours %8.0f req/s  curl    %8.0f req/s  ratio %.2fx (target >= 0.8x)\n",
                1000 / small_ours, 1000 / small_ref, small_ref / small_ours);
    (void)MiB;
    return 0;
}
