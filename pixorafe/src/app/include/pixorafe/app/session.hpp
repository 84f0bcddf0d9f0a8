#pragma once
// Opening the session of a run: the server whose sign-in the replica remembers, a server
// named on the command line, or the local library.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "pixorafe/sync/http/client.hpp"
#include "pixorafe/sync/transport.hpp"

namespace pixorafe::app {

// What an App is built from: the user it works for, the transport of its sync passes and,
// on a server, the server URL and token.
struct OpenedSession {
    std::string user;
    std::unique_ptr<sync::SyncTransport> transport;
    std::optional<std::pair<std::string, std::string>> remote;  // server URL, token
};

// A run without "--server": the remembered session under its own user name, else the
// local library for `local_user`. Errors are the texts the command prints.
std::expected<OpenedSession, std::string> open_saved_session(const std::filesystem::path& data_dir,
                                                       std::string_view local_user,
                                                       const sync::http::Agent& agent = sync::http::Agent());

// The local library ("library.sqlite", created when missing) through the store in-process.
std::expected<OpenedSession, std::string> open_local(const std::filesystem::path& data_dir, std::string_view user);

// A server: the HTTP transport with the bearer token. Nothing is contacted yet.
OpenedSession open_remote(std::string_view user, std::string_view server, std::string_view token,
                          const sync::http::Agent& agent = sync::http::Agent());

// A server URL as the sign-in sends it: trimmed of white space, without trailing slashes.
std::string normalise_server(std::string_view typed);

}  // namespace pixorafe::app
