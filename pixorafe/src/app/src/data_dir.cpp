#include "pixorafe/app/data_dir.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>

#include "encoding/utf8.hpp"

namespace pixorafe::main {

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
        if (auto v = env(var); v && encoding::utf8::is_valid(*v)) return *v;
    return "local";
}

std::string user_scope(std::string_view user) { return "user/" + std::string(user); }

}  // namespace pixorafe::main
