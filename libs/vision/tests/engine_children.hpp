#pragma once
// The engine children of this process (node processes whose parent is us, found through /proc),
// and the engine folder pointed elsewhere for a scripted engine.

#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace vision_test {

inline std::vector<pid_t> engine_children() {
    std::vector<pid_t> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = e.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(e.path() / "stat");
        std::string line;
        if (!std::getline(in, line)) continue;
        // "pid (comm) state ppid ...": comm may hold spaces, so read after the last ')'.
        const auto open = line.find('('), close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        const std::string comm = line.substr(open + 1, close - open - 1);
        char state = 0;
        long ppid = 0;
        if (std::sscanf(line.c_str() + close + 1, " %c %ld", &state, &ppid) != 2) continue;
        if (ppid == ::getpid() && comm == "node" && state != 'Z') out.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return out;
}

// Points VISION_ENGINE_DIR at a folder (a scripted engine's) for one scope.
struct EngineDirOverride {
    std::optional<std::string> saved;
    explicit EngineDirOverride(const std::filesystem::path& dir) {
        if (const char* before = std::getenv("VISION_ENGINE_DIR")) saved = before;
        ::setenv("VISION_ENGINE_DIR", dir.c_str(), 1);
    }
    ~EngineDirOverride() {
        if (saved)
            ::setenv("VISION_ENGINE_DIR", saved->c_str(), 1);
        else
            ::unsetenv("VISION_ENGINE_DIR");
    }
};

}  // namespace vision_test
