#include "pixorafe/main/commands.hpp"

#include <cstdio>
#include <optional>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "encoding/utf8.hpp"
#include "pixorafe/app/data_dir.hpp"
#include "pixorafe/sync/local_transport.hpp"
#include "pixorafe/sync/replica/sync_pass.hpp"
#include "pixoraserver_repo/blobs.hpp"
#include "pixoraserver_repo/db.hpp"

namespace pixorafe::main {

namespace {

void line(std::FILE* stream, const std::string& text) {
    const std::string shown = terminal_text(text);
    std::fputs(shown.c_str(), stream);
    std::fputc('\n', stream);
    std::fflush(stream);
}

}  // namespace

std::string terminal_text(std::string_view text) {
    const std::string valid = encoding::utf8::lossy(text);
    std::string out;
    out.reserve(valid.size());
    for (std::size_t i = 0; i < valid.size(); ++i) {
        const auto b = static_cast<unsigned char>(valid[i]);
        if (b < 0x20 || b == 0x7F) {
            out += fmt::format("\\x{:02x}", b);
        } else if (b == 0xC2 && i + 1 < valid.size() && static_cast<unsigned char>(valid[i + 1]) <= 0x9F) {
            // U+0080..U+009F, the C1 controls (CSI among them), in their two-byte UTF-8 form.
            out += fmt::format("\\x{:02x}", static_cast<unsigned char>(valid[++i]));
        } else {
            out += valid[i];
        }
    }
    return out;
}

void print_import_event(const ingest::ImportEvent& event) {
    std::visit(
        [](const auto& e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, ingest::ImportEvent::Found>) line(stdout, fmt::format("found {} files", e.count));
            else if constexpr (std::is_same_v<E, ingest::ImportEvent::Imported>) line(stdout, fmt::format("  imported {}", e.path));
            else if constexpr (std::is_same_v<E, ingest::ImportEvent::Skipped>)
                line(stdout, fmt::format("  skipped {} ({})", e.path, e.reason));
            else line(stderr, fmt::format("  FAILED {} ({})", e.path, e.error));
        },
        event.value);
}

CommandResult run(std::span<const std::string> args) {
    std::optional<std::string> server, token, data;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--gpu" || a == "--cpu" || a == "--tui") continue;
        if (a == "--server" || a == "--token" || a == "--data-dir") {
            std::optional<std::string>& slot = a == "--server" ? server : a == "--token" ? token : data;
            if (i + 1 >= args.size()) {
                slot.reset();
                break;
            }
            slot = args[++i];
            continue;
        }
        return std::unexpected(fmt::format("unknown argument: {}", a));
    }
    if (server.has_value() != token.has_value()) return std::unexpected(std::string("--server and --token go together"));
    return std::unexpected(std::string("the library browser is not available in this build yet; use: pixorafe import <folder-or-zip>"));
}

CommandResult login(std::span<const std::string>) {
    return std::unexpected(std::string("login is not available in this build yet"));
}

CommandResult import(std::span<const std::string> args) {
    std::optional<std::filesystem::path> dir;
    std::optional<std::string> path;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--data-dir") {
            if (i + 1 >= args.size()) {
                dir.reset();
                break;
            }
            dir = args[++i];
            continue;
        }
        path = args[i];
    }
    if (!path) return std::unexpected(std::string(IMPORT_USAGE));

    const std::filesystem::path data = dir ? *dir : data_dir();
    std::error_code ec;
    if (!data.empty()) std::filesystem::create_directories(data, ec);
    if (ec) return std::unexpected(ec.message());

    const std::string user = user_name();
    const std::string scope = user_scope(user);

    auto replica = sync::replica::open_replica(data / REPLICA_FILE);
    if (!replica) return std::unexpected(replica.error().message());

    pixoraserver::repo::FileBlobStore store(data);
    auto report = ingest::import(*path, user, scope, *replica, store, print_import_event);
    if (!report) return std::unexpected(report.error().message());

    auto db = pixoraserver::repo::db::open(data / LIBRARY_FILE);
    if (!db) return std::unexpected(db.error().message());
    sync::LocalTransport transport(*db, user);
    const std::vector<std::string> scopes = {scope};
    auto pass = sync::replica::sync_once(*replica, transport, scopes, [](sync::replica::SyncStatus) {});
    if (!pass) return std::unexpected(pass.error().message());

    line(stdout, fmt::format("done: {} imported, {} skipped, {} failed", report->imported.size(), report->skipped.size(),
                             report->failed.size()));
    return {};
}

int main(int argc, char** argv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    CommandResult result;
    if (!args.empty() && args[0] == "login") result = login(std::span(args).subspan(1));
    else if (!args.empty() && args[0] == "import") result = import(std::span(args).subspan(1));
    else result = run(args);
    if (result) return 0;
    std::fflush(stdout);
    line(stderr, fmt::format("error: {}", result.error()));
    return 1;
}

}  // namespace pixorafe::main
