#pragma once
// Sealing of the saved server token: AES-256-GCM under a per-user key kept in a 0600 file
// under $XDG_DATA_HOME/pixora/ (else ~/.local/share/pixora/), outside the data directory,
// so that a copied replica file does not carry a usable token.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace pixorafe::sync::replica {

// Every sealed value starts with this; a stored value without it is a plain legacy token.
inline constexpr std::string_view SEALED_TOKEN_PREFIX = "pixora-sealed:v1:";

// The key file: "$XDG_DATA_HOME/pixora/token.key", or "$HOME/.local/share/pixora/token.key".
std::expected<std::filesystem::path, std::string> token_key_path();

bool is_sealed_token(std::string_view stored);

// The sealed form of a token; creates the key file on first use.
std::expected<std::string, std::string> seal_token(std::string_view token);

// The token of a stored value: a value without the prefix is returned unchanged; a sealed
// value is opened with the key file (a missing key, a foreign key or altered text fails).
std::expected<std::string, std::string> unseal_token(std::string_view stored);

}  // namespace pixorafe::sync::replica
