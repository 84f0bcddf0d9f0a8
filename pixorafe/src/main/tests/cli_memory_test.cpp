// An import's peak memory does not follow the size of what it reads: a 10 GiB archive entry and a
// 3 GiB file each import or fail with a clear line while the process stays under 1.5 GiB.

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <zlib.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>

#include "cli_support.hpp"

namespace {

using cli_test::lines;
using ingest_test::Bytes;
using ingest_test::TempDir;

constexpr std::uint64_t kGiB = 1ull << 30;
constexpr std::uint64_t kBlock = 1ull << 20;
constexpr long kPeakLimitKb = 1536L * 1024;

// Raw deflate of one block, ending with a full flush so that every later block starts afresh: the
// same input then always compresses to the same bytes, and a long run of zeros is made by repeating
// one compressed block instead of deflating gigabytes.
Bytes deflate_block(z_stream& z, const Bytes& in) {
    Bytes out(deflateBound(&z, in.size()) + 64);
    z.next_in = const_cast<Bytef*>(in.data());
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    if (deflate(&z, in.empty() ? Z_FINISH : Z_FULL_FLUSH) == Z_STREAM_ERROR || z.avail_in != 0) return {};
    out.resize(out.size() - z.avail_out);
    return out;
}

// An honest entry of `size` bytes (a multiple of 1 MiB): a JPEG start of image, then zeros; its
// sizes and CRC-32 are true, so only reading it to its end tells it is no picture.
ingest_test::RawZipEntry huge_entry(std::string name, std::uint64_t size) {
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY), Z_OK);
    Bytes first(kBlock, 0), zeros(kBlock, 0);
    const Bytes soi = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0};
    std::copy(soi.begin(), soi.end(), first.begin());
    Bytes a = deflate_block(z, first), b = deflate_block(z, zeros), c = deflate_block(z, zeros);
    EXPECT_TRUE(!b.empty() && b == c);  // the repetition holds
    Bytes tail = deflate_block(z, {});
    deflateEnd(&z);

    ingest_test::RawZipEntry e;
    e.name = std::move(name);
    e.method = 8;
    e.usize = size;
    const std::uint64_t blocks = size / kBlock;
    e.data.reserve(a.size() + b.size() * blocks + tail.size());
    e.data = a;
    for (std::uint64_t i = 1; i < blocks; ++i) e.data.insert(e.data.end(), b.begin(), b.end());
    e.data.insert(e.data.end(), tail.begin(), tail.end());
    uLong crc = crc32(0, first.data(), static_cast<uInt>(first.size()));
    const uLong zero_crc = crc32(0, zeros.data(), static_cast<uInt>(zeros.size()));
    for (std::uint64_t i = 1; i < blocks; ++i) crc = crc32_combine(crc, zero_crc, static_cast<z_off_t>(kBlock));
    e.crc = static_cast<std::uint32_t>(crc);
    return e;
}

struct Measured {
    cli_test::Outcome outcome;
    long peak_kb = -1;
};

// `pixorafe import` under /usr/bin/time -v with the real ffmpeg, scratch files in `runtime`.
Measured import_measured(const std::filesystem::path& source, const std::filesystem::path& data,
                    const std::filesystem::path& runtime) {
    Measured r;
    r.outcome = cli_test::run_program({"/usr/bin/time", "-v", PIXORAFE_BINARY, "import", source.string(), "--data-dir",
                                       data.string()},
                                      {{"PIXORA_USER", "tester"}, {"XDG_RUNTIME_DIR", runtime.string()}});
    for (const auto& l : lines(r.outcome.err)) {
        auto at = l.find("Maximum resident set size (kbytes): ");
        if (at != std::string::npos) r.peak_kb = std::atol(l.c_str() + at + 36);
    }
    return r;
}

// The program's own lines: each picture imported, or failed with its name and a reason.
void expect_one_picture_handled(const Measured& r, const std::string& shown) {
    auto out = lines(r.outcome.out);
    ASSERT_FALSE(out.empty()) << r.outcome.err;
    EXPECT_EQ(out.front(), "found 1 files");
    const bool imported = std::find(out.begin(), out.end(), "  imported " + shown) != out.end();
    bool failed = false;
    for (const auto& l : lines(r.outcome.err))
        if (l.starts_with("  FAILED " + shown + " (") && l.ends_with(")")) failed = true;
    EXPECT_TRUE(imported != failed) << r.outcome.out << r.outcome.err;
    EXPECT_TRUE(out.back() == "done: 1 imported, 0 skipped, 0 failed" ||
                out.back() == "done: 0 imported, 0 skipped, 1 failed")
        << r.outcome.out;
}

TEST(ImportMemory, TenGibArchiveEntry) {
    TempDir dir;
    auto runtime = cli_test::private_runtime_dir(dir.path());
    auto zip = dir / "huge.zip";
    ingest_test::write_file(zip, ingest_test::build_zip({huge_entry("DCIM/huge.jpg", 10 * kGiB)}));
    EXPECT_LT(std::filesystem::file_size(zip), 20u << 20);

    Measured r = import_measured(zip, dir / "data", runtime);
    EXPECT_EQ(r.outcome.status, 0) << r.outcome.err;
    expect_one_picture_handled(r, zip.string() + "!/DCIM/huge.jpg");
    ASSERT_GT(r.peak_kb, 0) << r.outcome.err;
    EXPECT_LT(r.peak_kb, kPeakLimitKb);
    fmt::print("peak RSS importing a 10 GiB entry: {} MiB\n", r.peak_kb / 1024);
    // The staged copy went with the import's scratch directory.
    EXPECT_TRUE(std::filesystem::is_empty(runtime / "pixora")) << r.outcome.err;
}

TEST(ImportMemory, ThreeGibSparseFile) {
    TempDir dir;
    auto runtime = cli_test::private_runtime_dir(dir.path());
    auto src = dir / "pics";
    std::filesystem::create_directories(src);
    auto big = src / "big.jpg";
    int fd = ::open(big.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(3 * kGiB)), 0);
    ::close(fd);

    Measured r = import_measured(src, dir / "data", runtime);
    EXPECT_EQ(r.outcome.status, 0) << r.outcome.err;
    expect_one_picture_handled(r, big.string());
    ASSERT_GT(r.peak_kb, 0) << r.outcome.err;
    EXPECT_LT(r.peak_kb, kPeakLimitKb);
    fmt::print("peak RSS importing a 3 GiB file: {} MiB\n", r.peak_kb / 1024);
}

}  // namespace
