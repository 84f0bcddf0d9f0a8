/*
 * Settles where the library lives on disk and which user name and sync scope it works under,
 * reading the environment through a caller-supplied lookup, so the choices are not tied to the
 * real process environment.
 */
#include "pixorafe/app/data_dir.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <system_error>

#include "common/private_dir.hpp"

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

std::expected<void, std::string> make_data_dir(const std::filesystem::path& dir) {
    // The empty path is the working directory: not ours to change.
    if (dir.empty()) return {};
    std::error_code ec;
    // A folder that already exists is not an error here, so each open can call this again.
    std::filesystem::create_directories(dir, ec);
    if (ec) return std::unexpected(ec.message());
    (void)common::restrict_own_dir(dir);
    return {};
}

std::string user_name(const EnvLookup& env) {
    // PIXORA_USER wins over USER; a value that is not valid UTF-8 is passed over.
    for (std::string_view var : {"PIXORA_USER", "USER"})
        if (auto v = env(var); v && encoding::utf8::is_valid(*v)) return *v;
    return "local";
}

std::string user_scope(std::string_view user) { return "user/" + std::string(user); }

}  // namespace pixorafe::main
