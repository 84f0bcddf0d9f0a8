/*
 * Turns a data folder or a server login into an OpenedSession, the user name plus the transport
 * that sync passes run through. A login remembered in the replica file leads to the remote client;
 * without one, the local library database is opened. Only the remote path fills `remote`, and its
 * absence marks a local session.
 */
#include "pixorafe/app/session.hpp"


#include "encoding/encoding.hpp"
#include "pixorafe/app/data_dir.hpp"
#include "pixorafe/sync/local_transport.hpp"
#include "pixorafe/sync/replica/replica.hpp"
#include "pixoraserver_repo/db.hpp"

namespace pixorafe::app {

// White space goes first, then every trailing slash: "host// " becomes "host", and a lone "/"
// becomes empty.
std::string normalise_server(std::string_view typed) {
    std::string_view s = encoding::trim_white_space(typed);
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    return std::string(s);
}

std::expected<OpenedSession, std::string> open_saved_session(const std::filesystem::path& data_dir,
                                                       std::string_view local_user, const sync::http::Agent& agent) {
    if (auto d = main::make_data_dir(data_dir); !d) return std::unexpected(d.error());
    std::optional<sync::replica::RemoteSession> saved;
    {
        // This replica serves only to read the saved login and is gone when the block ends, before
        // a caller such as App::create opens the same file. A failed read is returned as an error,
        // not taken for "no login".
        auto r = sync::replica::open_replica(data_dir / main::REPLICA_FILE);
        if (!r) return std::unexpected(r.error().message());
        auto s = sync::replica::load_remote_session(*r);
        if (!s) return std::unexpected(s.error().message());
        saved = std::move(*s);
    }
    if (saved) return open_remote(saved->user, saved->server, saved->token, agent);
    return open_local(data_dir, local_user);
}

std::expected<OpenedSession, std::string> open_local(const std::filesystem::path& data_dir, std::string_view user) {
    if (auto d = main::make_data_dir(data_dir); !d) return std::unexpected(d.error());
    auto db = pixoraserver::repo::db::open(data_dir / main::LIBRARY_FILE);
    if (!db) return std::unexpected(db.error().message());
    OpenedSession s;
    s.user = std::string(user);
    s.transport = std::make_unique<sync::LocalTransport>(*db, s.user);
    return s;
}

OpenedSession open_remote(std::string_view user, std::string_view server, std::string_view token,
                          const sync::http::Agent& agent) {
    // Every call appends its path ("/api/...") to the server: one typed with a trailing slash
    // ("--server http://host/") would ask for "//api/..." and reach nothing.
    const std::string base = normalise_server(server);
    OpenedSession s;
    s.user = std::string(user);
    s.transport = std::make_unique<sync::http::RemoteClient>(sync::http::bearer_client(base, token, agent));
    s.remote.emplace(base, std::string(token));
    return s;
}

}  // namespace pixorafe::app
