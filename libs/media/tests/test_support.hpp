#pragma once
// Helpers shared by the media tests: scratch directories, files, small programs and image makers.

#include <sys/types.h>

#include <cstdint>
#include <initializer_list>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace media_test {

namespace fs = std::filesystem;

// A fresh directory under the private temp dir, removed on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const fs::path& path() const { return path_; }
    fs::path operator/(std::string_view name) const { return path_ / name; }

private:
    fs::path path_;
};

std::vector<std::uint8_t> read_file(const fs::path& p);
void write_file(const fs::path& p, std::string_view bytes);
void write_file(const fs::path& p, const std::vector<std::uint8_t>& bytes);
// Writes an executable /bin/sh script.
void write_script(const fs::path& p, std::string_view body);

// Whether pid is still a child of ours (running or a zombie).
bool is_our_child(pid_t pid);
// Number of zombie children of this process.
int zombie_children();

// Sets an environment variable for the lifetime of the guard (nullptr = unset), then restores it.
class EnvGuard {
public:
    EnvGuard(const char* name, const char* value);
    ~EnvGuard();

private:
    std::string name_;
    bool had_ = false;
    std::string old_;
};

// Runs the real ffmpeg with the given arguments (plus -hide_banner -loglevel error -y); true on success.
bool run_ffmpeg(const std::vector<std::string>& args);

// An RGBA test pattern: smooth gradients, so that lossy coding stays close.
std::vector<std::uint8_t> gradient_rgba(std::uint32_t w, std::uint32_t h);
// Mean absolute difference of two equally long byte buffers.
double mean_abs_diff(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b);

// Crafting ISO base media boxes: big-endian numbers, concatenation, boxes and full boxes.
inline std::vector<std::uint8_t> be(std::uint64_t v, int n) {
    std::vector<std::uint8_t> out(static_cast<std::size_t>(n));
    for (int i = n - 1; i >= 0; --i, v >>= 8) out[std::size_t(i)] = std::uint8_t(v & 255);
    return out;
}
inline std::vector<std::uint8_t> cat(std::initializer_list<std::vector<std::uint8_t>> parts) {
    std::vector<std::uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
inline std::vector<std::uint8_t> box(const char* type, const std::vector<std::uint8_t>& payload) {
    return cat({be(8 + payload.size(), 4), std::vector<std::uint8_t>(type, type + 4), payload});
}
inline std::vector<std::uint8_t> full_box(const char* type, const std::vector<std::uint8_t>& payload) {
    return box(type, cat({{0, 0, 0, 0}, payload}));
}

}  // namespace media_test
