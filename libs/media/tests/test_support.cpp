/*
 * Gives the media tests scratch files and scripts, checks on child processes, environment
 * overrides, ffmpeg runs and pixel buffers to compare. TempDir and EnvGuard work by scope: the
 * constructor makes the change and the destructor undoes it. The process checks concern the
 * calling process's own children, and is_our_child() reaps one that has exited, so
 * zombie_children() no longer counts it afterwards.
 */
#include "test_support.hpp"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

#include "common/private_dir.hpp"
#include "media/process.hpp"
#include "media/video/programs.hpp"

namespace media_test {

TempDir::TempDir() {
    auto base = common::private_temp_dir();
    if (!base) throw std::runtime_error(base.error());
    // The pid and a random number keep test processes running at the same time out of each other's
    // directories.
    std::random_device rd;
    path_ = *base / ("media-test-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    fs::create_directories(path_);
}

TempDir::~TempDir() {
    // With an error code, a failed removal does not throw out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
}

std::vector<std::uint8_t> read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& p, std::string_view bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), std::streamsize(bytes.size()));
}

void write_file(const fs::path& p, const std::vector<std::uint8_t>& bytes) {
    write_file(p, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

void write_script(const fs::path& p, std::string_view body) {
    write_file(p, std::string("#!/bin/sh\n") + std::string(body) + "\n");
    ::chmod(p.c_str(), 0755);
}

bool is_our_child(pid_t pid) {
    int st = 0;
    pid_t r = ::waitpid(pid, &st, WNOHANG);
    // 0: still running and ours. pid: it was a zombie (now reaped by this check). -1/ECHILD: not ours.
    return r == 0 || r == pid;
}

int zombie_children() {
    int count = 0;
    const pid_t me = ::getpid();
    DIR* d = ::opendir("/proc");
    if (!d) return 0;
    while (dirent* e = ::readdir(d)) {
        char* end = nullptr;
        // Only all-digit names are processes; for "self" strtol stops at the first letter and the
        // entry is skipped.
        long pid = std::strtol(e->d_name, &end, 10);
        if (*end != '\0' || pid <= 0) continue;
        std::ifstream stat("/proc/" + std::string(e->d_name) + "/stat");
        std::string line;
        std::getline(stat, line);
        // The command name in parentheses may itself hold spaces or ')', so fields are counted
        // from the last one: in "12 (a) b) Z 7" the state is two characters after it, the parent
        // pid four.
        auto close = line.rfind(')');
        if (close == std::string::npos || close + 4 > line.size()) continue;
        char state = line[close + 2];
        long ppid = std::strtol(line.c_str() + close + 4, nullptr, 10);
        if (ppid == me && state == 'Z') ++count;
    }
    ::closedir(d);
    return count;
}

EnvGuard::EnvGuard(const char* name, const char* value) : name_(name) {
    // had_ keeps an unset variable apart from an empty one. The value is copied now because setenv
    // may invalidate the pointer.
    if (const char* v = std::getenv(name)) {
        had_ = true;
        old_ = v;
    }
    if (value) {
        ::setenv(name, value, 1);
    } else {
        ::unsetenv(name);
    }
}

EnvGuard::~EnvGuard() {
    if (had_) {
        ::setenv(name_.c_str(), old_.c_str(), 1);
    } else {
        ::unsetenv(name_.c_str());
    }
}

bool run_ffmpeg(const std::vector<std::string>& args) {
    media::process::Command c = media::video::ffmpeg_command();
    c.args({"-hide_banner", "-loglevel", "error", "-y"}).args(args);
    auto out = c.output();
    return out && out->status.success();
}

std::vector<std::uint8_t> gradient_rgba(std::uint32_t w, std::uint32_t h) {
    std::vector<std::uint8_t> px(std::size_t(w) * h * 4);
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint8_t* p = px.data() + (std::size_t(y) * w + x) * 4;
            // Red runs from 40 to 200 along a row: w = 5 gives 40, 80, 120, 160, 200. A width of 1
            // divides by 1, not 0.
            p[0] = std::uint8_t(40 + 160 * x / (w > 1 ? w - 1 : 1));
            p[1] = std::uint8_t(40 + 160 * y / (h > 1 ? h - 1 : 1));
            p[2] = std::uint8_t(120);
            p[3] = 255;
        }
    }
    return px;
}

double mean_abs_diff(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
    // Buffers that cannot be compared give a huge difference, so a check for a small one fails.
    if (a.size() != b.size() || a.empty()) return 1e9;
    double sum = 0;
    for (std::size_t i = 0; i < a.size(); ++i) sum += std::abs(int(a[i]) - int(b[i]));
    return sum / double(a.size());
}

}  // namespace media_test
