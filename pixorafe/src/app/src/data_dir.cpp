#include "pixorafe/app/data_dir.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace pixorafe::main {
namespace {

bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        std::size_t n;
        std::uint32_t cp;
        if (c < 0x80) {
            ++i;
            continue;
        }
        if ((c & 0xE0) == 0xC0) { n = 1; cp = c & 0x1Fu; }
        else if ((c & 0xF0) == 0xE0) { n = 2; cp = c & 0x0Fu; }
        else if ((c & 0xF8) == 0xF0) { n = 3; cp = c & 0x07u; }
        else return false;
        if (i + n >= s.size()) return false;
        for (std::size_t k = 1; k <= n; ++k) {
            auto d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (d & 0x3Fu);
        }
        if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += n + 1;
    }
    return true;
}

}  // namespace

std::optional<std::string> process_env(std::string_view name) {
    const char* v = std::getenv(std::string(name).c_str());
    if (!v) return std::nullopt;
    return std::string(v);
}

std::filesystem::path data_dir(const EnvLookup& env) {
    if (auto d = env("PIXORA_DATA_DIR")) return std::filesystem::path(*d);
    if (auto home = env("HOME")) return std::filesystem::path(*home) / ".pixora";
    return std::filesystem::path(".pixora");
}

std::string user_name(const EnvLookup& env) {
    for (std::string_view var : {"PIXORA_USER", "USER"})
        if (auto v = env(var); v && valid_utf8(*v)) return *v;
    return "local";
}

std::string user_scope(std::string_view user) { return "user/" + std::string(user); }

}  // namespace pixorafe::main
