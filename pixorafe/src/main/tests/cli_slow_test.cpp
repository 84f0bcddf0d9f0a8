// The program end to end with the real ffmpeg encoders: thumbnails, previews and full-size AVIF copies.

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "cli_support.hpp"
#include "media/video/avif.hpp"
#include "pixoraserver_repo/util.hpp"

namespace {

using cli_test::lines;
using cli_test::run_pixorafe;
using ingest_test::Bytes;
using ingest_test::TempDir;

std::string sha(const Bytes& b) {
    return pixoraserver::repo::blobs::sha256_hex(std::span<const unsigned char>(b.data(), b.size()));
}

Bytes exif(std::uint16_t orientation, const char* when) {
    ingest_test::TiffBuilder t;
    t.ascii(ingest_test::TiffBuilder::Ifd0, 0x010F, "Acme").ascii(ingest_test::TiffBuilder::Ifd0, 0x0110, "Z9");
    t.shorts(ingest_test::TiffBuilder::Ifd0, 0x0112, {orientation});
    t.ascii(ingest_test::TiffBuilder::Exif, 0x9003, when);
    return t.build();
}

// An AVIF made by avifenc with an EXIF payload.
Bytes avif_with_exif(const std::filesystem::path& dir, const Bytes& png, const Bytes& tiff) {
    ingest_test::write_file(dir / "in.png", png);
    Bytes payload = tiff;
    ingest_test::write_file(dir / "exif.bin", payload);
    auto out = dir / "out.avif";
    int rc = ingest_test::run({"avifenc", "-s", "10", "--yuv", "420", "--exif", (dir / "exif.bin").string(),
                               (dir / "in.png").string(), out.string()});
    if (rc != 0) return {};
    return ingest_test::read_file(out);
}

void expect_avif_blob(const std::filesystem::path& data, const char* cls, const std::optional<std::string>& hash,
                      std::uint32_t w, std::uint32_t h) {
    ASSERT_TRUE(hash) << cls;
    auto file = data / "blobs" / cls / *hash;
    ASSERT_TRUE(std::filesystem::exists(file)) << file;
    Bytes bytes = ingest_test::read_file(file);
    EXPECT_EQ(sha(bytes), *hash) << cls;
    auto img = media::video::avif::decode_avif(bytes);
    ASSERT_TRUE(img) << cls << ": " << img.error().message();
    EXPECT_EQ(img->width, w) << cls;
    EXPECT_EQ(img->height, h) << cls;
}

TEST(CliEncoders, JpegPngAndAvifWithExifGetAllDerivedImages) {
    TempDir dir;
    auto src = dir / "pics";
    Bytes jpg = ingest_test::jpeg_with_exif(ingest_test::make_picture("jpg", 640, 480, "red"), exif(6, "2022:07:08 09:10:11"));
    Bytes png = ingest_test::png_with_exif(ingest_test::make_picture("png", 160, 120, "blue"), exif(1, "2022:07:08 09:10:12"));
    Bytes avif = avif_with_exif(dir.path(), ingest_test::make_picture("png", 96, 64, "green"), exif(3, "2022:07:08 09:10:13"));
    ASSERT_FALSE(avif.empty()) << "avifenc failed";
    ingest_test::write_file(src / "a.jpg", jpg);
    ingest_test::write_file(src / "b.png", png);
    ingest_test::write_file(src / "c.avif", avif);
    auto data = dir / "data";
    const std::map<std::string, std::string> env = {{"PIXORA_USER", "tester"}};

    auto first = run_pixorafe({"import", src.string(), "--data-dir", data.string()}, env);
    ASSERT_EQ(first.status, 0) << first.err;
    auto out = lines(first.out);
    ASSERT_EQ(out.size(), 5u) << first.out;
    EXPECT_EQ(out[0], "found 3 files");
    EXPECT_EQ(out[4], "done: 3 imported, 0 skipped, 0 failed");
    EXPECT_EQ(first.err, "");

    auto items = cli_test::library_items(data / "library.sqlite");
    ASSERT_EQ(items.size(), 3u);
    const auto& a = items[0];
    const auto& b = items[1];
    const auto& c = items[2];
    EXPECT_EQ(a.taken_at, 1657271411);
    EXPECT_EQ(b.taken_at, 1657271412);
    EXPECT_EQ(c.taken_at, 1657271413);
    EXPECT_EQ(c.camera, "Acme Z9");
    // a.jpg is 640x480 turned a quarter: 480x640; thumbnail 384x512, preview at full size.
    EXPECT_EQ(a.width, 480);
    EXPECT_EQ(a.height, 640);
    expect_avif_blob(data, "thumb", a.thumb_hash, 384, 512);
    expect_avif_blob(data, "preview", a.preview_hash, 480, 640);
    expect_avif_blob(data, "avif", a.avif_hash, 480, 640);
    expect_avif_blob(data, "thumb", b.thumb_hash, 160, 120);
    expect_avif_blob(data, "avif", c.avif_hash, 96, 64);
    EXPECT_EQ(a.orig_hash, sha(jpg));
    EXPECT_EQ(c.orig_hash, sha(avif));

    // No scratch file is left behind.
    for (const auto& e : std::filesystem::directory_iterator(std::filesystem::temp_directory_path()))
        EXPECT_FALSE(e.path().filename() == "pixorafe-ingest-scratch") << "scratch folder in the shared temp dir";

    auto second = run_pixorafe({"import", src.string(), "--data-dir", data.string()}, env);
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(lines(second.out).back(), "done: 0 imported, 3 skipped, 0 failed");
}

// The console front end of the program, on a terminal of its own, killed with SIGKILL once `marker`
// exists. The terminal's output is read meanwhile so that the program never waits on it.
void run_console_until(const std::filesystem::path& data, const std::map<std::string, std::string>& env,
                       const std::filesystem::path& marker) {
    int master = -1;
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        for (const auto& [k, v] : env) {
            if (v.empty()) ::unsetenv(k.c_str());
            else ::setenv(k.c_str(), v.c_str(), 1);
        }
        ::execl(PIXORAFE_BINARY, PIXORAFE_BINARY, "--tui", "--data-dir", data.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    bool ended = false;
    char buf[4096];
    while (!std::filesystem::exists(marker)) {
        pollfd p{master, POLLIN, 0};
        if (::poll(&p, 1, 50) > 0 && ::read(master, buf, sizeof buf) <= 0) {
            ended = true;
            break;
        }
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(master);
    EXPECT_FALSE(ended) << "the program ended before the marker appeared";
}

// The files below `dir`, as paths relative to it.
std::vector<std::string> files_under(const std::filesystem::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (std::filesystem::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        if (!it->is_directory()) out.push_back(std::filesystem::relative(it->path(), dir).string());
    return out;
}

}  // namespace

// The App's back-fill encodes into scratch files of its own process: a run killed in the middle of
// an encode leaves them where the next import (or run) removes them, not in a shared folder for good.
TEST(CliEncoders, ABackfillEncodeOfAKilledRunLeavesNoScratchFile) {
    TempDir dir;
    auto runtime = cli_test::private_runtime_dir(dir.path());
    auto src = dir / "pics";
    ingest_test::write_file(src / "a.png", ingest_test::make_picture("png", 64, 48, "red"));
    auto data = dir / "data";
    std::filesystem::create_directories(dir / "no-models");
    std::map<std::string, std::string> env = {{"PIXORA_USER", "tester"},
                                              {"XDG_RUNTIME_DIR", runtime.string()},
                                              {"VISION_MODELS_DIR", (dir / "no-models").string()},
                                              {"HOME", dir.path().string()},
                                              {"FFMPEG", "/nonexistent/ffmpeg"}};
    // Without an encoder the item has only its placeholder: the back-fill's work.
    auto first = run_pixorafe({"import", src.string(), "--data-dir", data.string()}, env);
    ASSERT_EQ(first.status, 0) << first.err;

    // ffmpeg as it is, but an AVIF still encode (the probe's aside) writes a part of its file, says
    // so and waits to be let go.
    auto real = ingest_test::run({"sh", "-c", "command -v ffmpeg >/dev/null"});
    ASSERT_EQ(real, 0) << "ffmpeg not found";
    auto marker = dir / "encoding";
    auto release = dir / "release";
    auto wrapper = dir / "ffmpeg";
    ingest_test::write_text(wrapper, fmt::format("#!/bin/sh\n"
                                                 "for a; do last=$a; done\n"
                                                 "case $last in\n"
                                                 "*/avif-probe-*) ;;\n"
                                                 "*.avif) printf half > \"$last\"; : > '{}'\n"
                                                 "  while [ ! -e '{}' ]; do sleep 0.05; done; exit 1 ;;\n"
                                                 "esac\n"
                                                 "exec ffmpeg \"$@\"\n",
                                                 marker.string(), release.string()));
    std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
    env["FFMPEG"] = wrapper.string();
    env["TERM"] = "xterm";
    run_console_until(data, env, marker);
    ingest_test::write_text(release, "");

    env["FFMPEG"] = "/nonexistent/ffmpeg";
    auto again = run_pixorafe({"import", src.string(), "--data-dir", data.string()}, env);
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(files_under(runtime / "pixora"), std::vector<std::string>{});
}
