#pragma once
// The client program's commands: run (the library browser), login and import.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "common/clock.hpp"
#include "gfx/input/runtime.hpp"
#include "gfx/window/app.hpp"
#include "pixorafe/app/app.hpp"
#include "pixorafe/ingest/import.hpp"
#include "pixorafe/sync/http/client.hpp"
#include "pixorafe/sync/http/passkey.hpp"
#include "pixorafe/sync/sync_error.hpp"
#include "pixorafe/sync/replica/replica.hpp"
#include "pixoraserver_repo/blobs.hpp"

namespace pixorafe::main {

using CommandResult = std::expected<void, std::string>;

// The process entry: dispatches on the first argument; an error text is printed as "error: {}" on
// standard error with exit status 1.
int main(int argc, char** argv);

// The front ends run takes the App to: a window ("gpu", "cpu") or the console ("tui").
struct RunSeams {
    // The window shell with the front end's presenter; returns when the window closes. `app` is
    // the App inside `runtime`.
    std::function<std::expected<void, std::string>(std::string_view front_end, gfx::window::WindowOptions options,
                                                   gfx::input::Runtime& runtime, const app::App& app)>
        window;
    // The console loop.
    std::function<std::expected<void, std::string>(std::unique_ptr<gfx::input::Runtime> runtime, const app::App& app)>
        terminal;
};

// [--gpu|--cpu|--tui] [--server URL --token TOKEN] [--data-dir DIR]: the library browser.
CommandResult run(std::span<const std::string> args, const RunSeams& seams = {});

// The window shell's answer for a front end: the software presenter for "cpu"; the GPU presenter
// otherwise, the software one while this build has none.
std::expected<void, std::string> run_window(std::string_view front_end, gfx::window::WindowOptions options,
                                            gfx::input::Runtime& runtime);

// The passkey hand-off: the browser URL and the session id; one question about the session
// (the token once the ceremony is done, none while it is pending).
using PasskeyStart = std::function<std::expected<std::pair<std::string, std::string>, sync::SyncError>(std::string_view)>;
using PasskeyPoll =
    std::function<std::expected<std::optional<std::string>, sync::SyncError>(std::string_view, std::string_view)>;

// What login reaches the world through; tests replace the clock and the passkey calls.
struct LoginSeams {
    std::shared_ptr<common::Clock> clock;  // the system clock when null
    PasskeyStart passkey_start;            // pixorafe::main::passkey_start when empty
    PasskeyPoll passkey_poll;              // pixorafe::main::passkey_poll when empty
    sync::http::Agent agent;
};

// login <server-url> <username> [--device NAME] | login --passkey <server-url>
CommandResult login(std::span<const std::string> args, const LoginSeams& seams = {});

// The passkey calls of login, over the sync client's passkey session calls: the start gives the
// browser URL and the session id, the poll the token once the ceremony is done.
std::expected<std::pair<std::string, std::string>, sync::SyncError> passkey_start(std::string_view server_url,
                                                                                   const sync::http::Agent& agent = {});
std::expected<std::optional<std::string>, sync::SyncError> passkey_poll(std::string_view server_url,
                                                                        std::string_view session_id,
                                                                        const sync::http::Agent& agent = {});
// A refusal by the server (4xx) or a failed ceremony is denied with its message; anything else
// is a server error with the passkey error's own text.
sync::SyncError passkey_error(const sync::http::PasskeyLoginError& error);

// The import's sync with the server a data directory is signed in to: one pass, then one sweep
// of blob uploads. None when everything reached the server; the reason when it could not be
// reached (what is left waits in the outbox and the upload queue); an error text otherwise,
// also when blobs were refused by the server, answered with a lasting server failure (a 500)
// or could not be read: the count and each reason, the others having gone on (they stay queued).
std::expected<std::optional<std::string>, std::string> sync_with_server(sync::replica::Replica& replica,
                                                                        pixoraserver::repo::FileBlobStore& store,
                                                                        const sync::replica::RemoteSession& session,
                                                                        std::span<const std::string> scopes);

// Overwrites, in the process's own argument memory, the value after every "--token" of a
// run, so that the token no longer shows in the process list.
void hide_token_arguments(int argc, char** argv);

// The password line as typed: trailing white space (Unicode, line feed included) removed.
std::string trim_trailing_space(std::string line);

inline constexpr std::string_view LOGIN_USAGE =
    "usage: pixorafe login <server-url> <username> [--device NAME]\n       pixorafe login --passkey <server-url>";
inline constexpr std::string_view PASSKEY_USAGE = "usage: pixorafe login --passkey <server-url>";
inline constexpr auto PASSKEY_DEADLINE = std::chrono::seconds(300);
// import <folder-or-zip> [--data-dir DIR]: imports into the local library, then syncs the replica with
// it once.
CommandResult import(std::span<const std::string> args);

// A text as it may reach a terminal: invalid UTF-8 replaced, and the control characters U+0000-U+001F,
// U+007F-U+009F (of names above all: ESC, BEL, a newline) shown as "\x1b" and the like. Every printed
// line goes through it, and so does every outside text (a name, a server's or the system's message)
// where a command puts it into its error; the program's own texts reach the terminal whole.
std::string terminal_text(std::string_view text);

// One line per event: found/imported/skipped on standard output, failures on standard error.
void print_import_event(const ingest::ImportEvent& event);

inline constexpr std::string_view IMPORT_USAGE = "usage: pixorafe import <folder-or-zip> [--data-dir DIR]";

}  // namespace pixorafe::main
