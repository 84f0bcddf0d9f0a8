/*
 * Gives each test a fresh temporary directory, a loopback server and a fixed 5000-byte body. A
 * test pushes its scripted answers to the server first, then calls run(), which downloads f.bin
 * through ensure_files. Afterwards it compares the final file, the part file, the server's
 * requests and the recorded progress.
 */
#pragma once
// Helpers of the download tests: temporary directories, file contents and the fixture that runs
// the download of one file against the scripted loopback server.

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <random>

#include "encoding/encoding.hpp"
#include "loopback_server.hpp"
#include "vision/models.hpp"

namespace vision_test {

namespace fs = std::filesystem;
using vision::VisionError;
using vision::models::ModelFile;
namespace vm = vision::models;


namespace fs = std::filesystem;
using vision::VisionError;
using vision::models::ModelFile;
namespace vm = vision::models;

inline std::string sha256_hex(const std::string& s) {
    unsigned char md[32];
    SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), md);
    return encoding::hex_encode(std::span<const std::uint8_t>(md, 32));
}

// The same seed yields the same bytes, so a test can slice the body and compare it again later.
inline std::string content(std::size_t n, unsigned seed = 7) {
    std::mt19937 g(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(g());
    return s;
}

inline std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_all(const fs::path& p, const std::string& s) {
    std::ofstream out(p, std::ios::binary);
    out << s;
}

struct TempDir {
    fs::path path;
    TempDir() {
        std::string t = (fs::temp_directory_path() / "vision-dl-XXXXXX").string();
        // mkdtemp writes the chosen name over the X characters, so it needs a mutable string.
        path = ::mkdtemp(t.data());
    }
    ~TempDir() { fs::remove_all(path); }
};

// Connection: close lets a body without any length end when the connection does.
inline std::string head(const std::string& status, const std::vector<std::string>& headers) {
    std::string h = "HTTP/1.1 " + status + "\r\n";
    for (const auto& x : headers) h += x + "\r\n";
    return h + "Connection: close\r\n\r\n";
}

struct Fixture : ::testing::Test {
    TempDir dir;
    LoopbackServer server;
    std::string body = content(5000);
    std::string url_text;
    std::string digest_text;
    // Progress as pairs of bytes done and bytes expected; it accumulates over several runs until a
    // test clears it.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
    vm::detail::DownloadOptions options;

    fs::path final_path() const { return dir.path / "f.bin"; }
    fs::path part() const { return dir.path / "f.bin.part"; }

    // An empty digest stands for the correct one, computed from the current body; tests pass
    // another to provoke a mismatch.
    std::expected<void, VisionError> run(std::string digest = {}) {
        url_text = server.url("/f.bin");
        digest_text = digest.empty() ? sha256_hex(body) : digest;
        const ModelFile files[] = {{"f.bin", url_text, digest_text, "test"}};
        return vm::detail::ensure_files(dir.path, "test", files,
                                        [&](std::uint64_t d, std::uint64_t e) { calls.emplace_back(d, e); }, options);
    }
};


}  // namespace vision_test
