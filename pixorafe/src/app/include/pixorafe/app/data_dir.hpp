#pragma once
// The client's data directory and the local user: where a library lives and whose it is.
//
// The data directory holds, directly: "replica.sqlite" (the replica), "library.sqlite" (the local
// library) and "staging/" and "blobs/" (the blob store rooted at the data directory).

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace pixorafe::main {

inline constexpr std::string_view REPLICA_FILE = "replica.sqlite";
inline constexpr std::string_view LIBRARY_FILE = "library.sqlite";

// Reads an environment variable: nothing when it is not set.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;
// The process environment.
std::optional<std::string> process_env(std::string_view name);

// PIXORA_DATA_DIR when set (any value, the empty one included); else ".pixora" under HOME; else
// ".pixora" in the working directory.
std::filesystem::path data_dir(const EnvLookup& env = process_env);

// Makes the data directory when missing (the error is the reason it cannot be made). One of this
// user's that an older release made under the caller's umask is closed to other accounts, which
// shuts away everything in it; one that cannot be changed (another owner, a read-only disk) or
// that is the working or the home directory is used as it is.
std::expected<void, std::string> make_data_dir(const std::filesystem::path& dir);

// PIXORA_USER when set and valid UTF-8 (empty included); else USER under the same rule; else "local".
std::string user_name(const EnvLookup& env = process_env);

// "user/" and the user name.
std::string user_scope(std::string_view user);

}  // namespace pixorafe::main
