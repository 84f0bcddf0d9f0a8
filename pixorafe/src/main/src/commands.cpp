#include "pixorafe/main/commands.hpp"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/private_dir.hpp"
#include "encoding/utf8.hpp"
#include "gfx/window/app.hpp"
#include "gfx/window/cpu.hpp"
#include "gfx/window/gpu.hpp"
#include "gfx/window/sdl.hpp"
#include "pixorafe/app/data_dir.hpp"
#include "pixorafe/app/workers.hpp"
#include "pixorafe/main/ui_font.hpp"
#include "pixorafe/views/root.hpp"
#include "ui/layout/text.hpp"
#include "ui/runtime/backend.hpp"
#include "ui/runtime/runtime.hpp"
#include "pixorafe/app/session.hpp"
#include "pixorafe/sync/http/calls.hpp"
#include "pixorafe/sync/http/passkey.hpp"
#include "pixorafe/sync/local_transport.hpp"
#include "pixorafe/sync/replica/sync_pass.hpp"
#include "pixorafe/sync/upload/upload.hpp"
#include "pixoraserver_repo/blobs.hpp"
#include "pixoraserver_repo/db.hpp"
#include "pixoraserver_repo/sweep.hpp"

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

std::expected<void, std::string> run_window(std::string_view front_end, gfx::window::WindowOptions options,
                                            gfx::input::Runtime& runtime) {
    // Without a display the platform layer would fall back to an invisible surface and the
    // program would run with nobody to see or close its window.
    auto set = [](const char* name) {
        const char* v = std::getenv(name);
        return v != nullptr && *v != '\0';
    };
    if (!set("DISPLAY") && !set("WAYLAND_DISPLAY") && !set("SDL_VIDEODRIVER"))
        return std::unexpected(std::string("no display: DISPLAY and WAYLAND_DISPLAY are not set"));
    if (front_end == "cpu") return gfx::window::run_cpu(std::move(options), runtime);
    // The GPU presenter first; without a usable Vulkan driver the window draws in software.
    options.vulkan = true;
    auto platform = gfx::window::sdl::create_platform();
    if (!platform) return std::unexpected("event loop: " + platform.error());
    return gfx::window::run_app(**platform, std::move(options), runtime, gfx::window::gpu::create,
                                gfx::window::RendererFactory(gfx::window::cpu::create));
}

CommandResult run(std::span<const std::string> args, const RunSeams& seams) {
    std::string front_end = "gpu";
    std::optional<std::string> server, token, data;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--gpu" || a == "--cpu" || a == "--tui") {
            front_end = a.substr(2);
            continue;
        }
        if (a == "--server" || a == "--token" || a == "--data-dir") {
            std::optional<std::string>& slot = a == "--server" ? server : a == "--token" ? token : data;
            if (i + 1 >= args.size()) {
                slot.reset();
                break;
            }
            slot = args[++i];
            continue;
        }
        return std::unexpected(fmt::format("unknown argument: {}", terminal_text(a)));
    }
    if (server.has_value() != token.has_value()) return std::unexpected(std::string("--server and --token go together"));

    // The workers' temporary files (the back-fill's encodes, an import's) go to a directory of this
    // process's own for the whole run, as in `import`: what a killed run left there is removed by the
    // next run or import, and an import that ends does not take the back-fill's files with it. Without
    // it they go to the shared private directory.
    auto scratch = common::ProcessScratchDir::acquire(ingest::SCRATCH_NAME);
    const std::filesystem::path dir = data ? std::filesystem::path(*data) : data_dir();
    const std::string user = user_name();
    std::expected<app::App, std::string> opened;
    if (server) {
        opened = app::App::open_remote(dir, user, *server, *token);
        // Later runs without --server reopen this server; a failed save only loses that.
        if (opened) (void)sync::replica::save_remote_session(opened->replica, opened->session->first, user, *token);
        std::fill(token->begin(), token->end(), '\0');
    } else {
        opened = app::open_session(dir, user);
    }
    if (!opened) return std::unexpected(terminal_text(opened.error()));
    auto owned = std::make_unique<app::App>(std::move(*opened));
    app::App& app = *owned;
    app.screens = &views::view;
    app::start_detection(app);
    app::start_backfill(app);

    if (front_end == "tui") {
        ui::layout::text::set_terminal_metrics();
        auto runtime = ui::runtime::UiRuntime::create(std::unique_ptr<ui::App<app::AppMsg, app::WindowRequest>>(std::move(owned)));
        auto r = seams.terminal ? seams.terminal(std::move(runtime), app) : ui::runtime::run_terminal(std::move(runtime));
        if (!r) return std::unexpected(terminal_text(ui::runtime::BackendError::terminal(r.error()).message()));
        return {};
    }
    app.window_controls = true;
    app.ui_font = ui_font_family();
    gfx::window::WindowOptions options("pixora");
    options.zoom = 1.25f;
    options.decorations = false;
    options.maximized = true;
    ui::runtime::UiRuntime runtime(std::unique_ptr<ui::App<app::AppMsg, app::WindowRequest>>(std::move(owned)));
    auto r = seams.window ? seams.window(front_end, std::move(options), runtime, app)
                          : run_window(front_end, std::move(options), runtime);
    if (!r) return std::unexpected(terminal_text(ui::runtime::BackendError::window(r.error()).message()));
    return {};
}

std::string trim_trailing_space(std::string line) {
    // Trailing code points with the Unicode White_Space property.
    static constexpr std::string_view spaces[] = {
        "\x09", "\x0a", "\x0b", "\x0c", "\x0d", "\x20", "\xc2\x85", "\xc2\xa0", "\xe1\x9a\x80",
        "\xe2\x80\x80", "\xe2\x80\x81", "\xe2\x80\x82", "\xe2\x80\x83", "\xe2\x80\x84", "\xe2\x80\x85",
        "\xe2\x80\x86", "\xe2\x80\x87", "\xe2\x80\x88", "\xe2\x80\x89", "\xe2\x80\x8a", "\xe2\x80\xa8",
        "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f", "\xe3\x80\x80"};
    for (bool cut = true; cut;) {
        cut = false;
        for (std::string_view sp : spaces) {
            if (line.size() >= sp.size() && std::string_view(line).ends_with(sp)) {
                line.resize(line.size() - sp.size());
                cut = true;
                break;
            }
        }
    }
    return line;
}

namespace {

// The terminal's settings while echo is off, for the SIGINT handler to put back.
struct termios g_saved_termios;
volatile sig_atomic_t g_echo_off = 0;
// The signals that end the prompt, and what they did before it.
constexpr int kPromptSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
struct sigaction g_old_actions[4];

void restore_signal_actions() {
    for (std::size_t i = 0; i < std::size(kPromptSignals); ++i) ::sigaction(kPromptSignals[i], &g_old_actions[i], nullptr);
}

void restore_echo_on_signal(int sig) {
    if (g_echo_off) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_saved_termios);
    restore_signal_actions();
    ::raise(sig);
}

// One line of standard input; on a terminal with echo off, restored on every way out.
std::expected<std::string, std::string> read_password_line() {
    const bool tty = ::isatty(STDIN_FILENO) == 1;
    bool echo_off = false;
    bool handlers_set = false;
    if (tty && ::tcgetattr(STDIN_FILENO, &g_saved_termios) == 0) {
        handlers_set = true;
        struct termios quiet = g_saved_termios;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        quiet.c_lflag |= ECHONL;
        struct sigaction sa {};
        sa.sa_handler = restore_echo_on_signal;
        sigemptyset(&sa.sa_mask);
        for (std::size_t i = 0; i < std::size(kPromptSignals); ++i)
            ::sigaction(kPromptSignals[i], &sa, &g_old_actions[i]);
        if (::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0) {
            echo_off = true;
            g_echo_off = 1;
        }
    }
    std::string line;
    bool failed = false;
    std::string error;
    for (;;) {
        char c;
        const ssize_t n = ::read(STDIN_FILENO, &c, 1);
        if (n == 1) {
            line += c;
            if (c == '\n') break;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            failed = true;
            error = std::strerror(errno);
        }
        break;
    }
    if (echo_off) {
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_saved_termios);
        g_echo_off = 0;
    }
    if (handlers_set) restore_signal_actions();
    if (failed) return std::unexpected(error);
    return line;
}

std::string trim_slashes(std::string_view url) {
    while (url.ends_with('/')) url.remove_suffix(1);
    return std::string(url);
}

}  // namespace

sync::SyncError passkey_error(const sync::http::PasskeyLoginError& error) { return error.to_sync_error(); }

std::expected<std::pair<std::string, std::string>, sync::SyncError> passkey_start(std::string_view server_url,
                                                                                   const sync::http::Agent& agent) {
    const std::string base = trim_slashes(server_url);
    auto session =
        sync::http::passkey_session_start(fmt::format("{}/api/passkey/session", base), std::nullopt, agent);
    if (!session) return std::unexpected(passkey_error(session.error()));
    // The id lands in a query string: encoded, it cannot add parameters or change the page's address.
    return std::make_pair(fmt::format("{}/passkey/?session={}", base, sync::http::percent_encode(*session)),
                          std::move(*session));
}

std::expected<std::optional<std::string>, sync::SyncError> passkey_poll(std::string_view server_url,
                                                                        std::string_view session_id,
                                                                        const sync::http::Agent& agent) {
    auto polled = sync::http::passkey_session_poll(server_url, session_id, agent);
    if (!polled) return std::unexpected(passkey_error(polled.error()));
    if (!*polled) return std::optional<std::string>();
    return std::optional<std::string>(std::move((*polled)->token));
}

namespace {

// Prints a signed-in token alone on standard output. One that could not be written out (a full
// disk under a redirection) is held by nobody but stays a way in: it is revoked, and the sign-in
// fails rather than look done.
CommandResult print_token(const std::string& server, const std::string& token, const sync::http::Agent& agent) {
    const std::string shown = terminal_text(token);
    bool written = std::fputs(shown.c_str(), stdout) >= 0 && std::fputc('\n', stdout) != EOF;
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) written = false;
    if (written) return {};
    if (auto r = sync::http::revoke_token(server, token, agent); !r)
        return std::unexpected(terminal_text(fmt::format(
            "the token could not be written to standard output, and revoking it failed: {}", r.error().message())));
    return std::unexpected(std::string("the token could not be written to standard output"));
}

}  // namespace

CommandResult login(std::span<const std::string> args, const LoginSeams& seams) {
    std::string device = fmt::format("{}'s desktop", user_name());
    std::optional<std::string> passkey;
    std::vector<std::string> words;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--device") {
            if (i + 1 >= args.size()) break;
            device = args[++i];
        } else if (args[i] == "--passkey") {
            if (i + 1 >= args.size()) {
                passkey.reset();
                break;
            }
            passkey = args[++i];
        } else {
            words.push_back(args[i]);
        }
    }

    if (passkey) {
        if (!words.empty()) return std::unexpected(std::string(PASSKEY_USAGE));
        const std::shared_ptr<common::Clock> clock = seams.clock ? seams.clock : common::system_clock();
        auto started = seams.passkey_start ? seams.passkey_start(*passkey) : passkey_start(*passkey, seams.agent);
        if (!started) return std::unexpected(terminal_text(started.error().message()));
        line(stdout, started->first);
        // Our own loop rather than wait_for_passkey_login: the deadline is checked before each
        // question and the command has its own timeout text.
        const auto deadline = clock->steady_now() + PASSKEY_DEADLINE;
        for (;;) {
            if (clock->steady_now() >= deadline) return std::unexpected(std::string("passkey login timed out"));
            auto polled = seams.passkey_poll ? seams.passkey_poll(*passkey, started->second)
                                             : passkey_poll(*passkey, started->second, seams.agent);
            if (!polled) return std::unexpected(terminal_text(polled.error().message()));
            if (*polled) {
                if (auto printed = print_token(*passkey, **polled, seams.agent); !printed) return printed;
                line(stderr, fmt::format("run: pixorafe --server {} --token <token>", *passkey));
                return {};
            }
            clock->sleep_for(std::chrono::seconds(1));
        }
    }

    if (words.size() != 2) return std::unexpected(std::string(LOGIN_USAGE));
    // Every call appends its path ("/api/...") to the server, as the run's --server does.
    const std::string server = app::normalise_server(words[0]);
    const std::string& user = words[1];
    line(stderr, fmt::format("password for {}: ", user));
    auto typed = read_password_line();
    if (!typed) return std::unexpected(terminal_text(typed.error()));
    std::string password = trim_trailing_space(std::move(*typed));
    auto token = sync::http::password_login(server, user, password, device, seams.agent);
    std::fill(password.begin(), password.end(), '\0');
    if (!token) return std::unexpected(terminal_text(token.error().message()));
    if (auto printed = print_token(server, *token, seams.agent); !printed) return printed;
    line(stderr, fmt::format("run: pixorafe --server {} --token <token>", server));
    return {};
}

void hide_token_arguments(int argc, char** argv) {
    if (argc > 1 && (std::strcmp(argv[1], "login") == 0 || std::strcmp(argv[1], "import") == 0)) return;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--token") == 0) {
            std::memset(argv[i + 1], 0, std::strlen(argv[i + 1]));
            ++i;
        }
    }
}

namespace {

// Uploads through the server's client and remembers why the connection last failed, and which
// blobs could not go and why (refused by the server, unreadable here, or a lasting server failure).
class ImportUploader final : public sync::upload::BlobUploader {
public:
    explicit ImportUploader(sync::http::RemoteClient client) : client_(std::move(client)) {}
    std::expected<void, sync::upload::UploadError> upload(const std::filesystem::path& path, std::string_view cls,
                                                          std::string_view hash,
                                                          const std::atomic<bool>& stop) override {
        auto r = sync::http::upload_blob(client_, path, cls, hash, sync::upload::UPLOAD_CHUNK, &stop);
        const std::string key = fmt::format("{}/{}", cls, hash);
        std::erase_if(failed, [&](const auto& f) { return f.first == key; });
        if (r) return r;
        const sync::upload::UploadError& e = r.error();
        if (e.kind == sync::upload::UploadError::Kind::Connection && !e.counts_attempt) {
            last_failure = e.text;
            return r;
        }
        // A 500 on every try may belong to this blob alone, and this run has no later sweep to
        // give it: it fails here like a refused blob, and the others still go.
        failed.emplace_back(key, e.text);
        return std::unexpected(sync::upload::UploadError::entry(e.text));
    }
    // The distinct reasons of the failed blobs, in the order they first came.
    std::string failure_reasons() const {
        std::vector<std::string_view> seen;
        std::string text;
        for (const auto& f : failed) {
            if (std::ranges::find(seen, f.second) != seen.end()) continue;
            if (!seen.empty()) text += "; ";
            seen.push_back(f.second);
            text += f.second;
        }
        return text;
    }
    std::optional<std::string> last_failure;
    std::vector<std::pair<std::string, std::string>> failed;  // class/hash, reason

private:
    sync::http::RemoteClient client_;
};

}  // namespace

std::expected<std::optional<std::string>, std::string> sync_with_server(sync::replica::Replica& replica,
                                                                        pixoraserver::repo::FileBlobStore& store,
                                                                        const sync::replica::RemoteSession& session,
                                                                        std::span<const std::string> scopes) {
    // An older release saved the server as typed, trailing slashes and all.
    const auto client = sync::http::bearer_client(app::normalise_server(session.server), session.token);
    // The blobs the rows name are queued before the pass: when it cannot reach the server, a
    // window running beside this command pushes the items, and its upload worker must find
    // their blobs waiting too.
    if (auto q = sync::upload::queue_local_blobs(replica, store); !q) return std::unexpected(q.error().message());
    auto pass = sync::replica::sync_once(replica, client, scopes, [](sync::replica::SyncStatus) {});
    if (!pass) {
        // Unreachable or briefly unable: the outbox keeps the items for the next run or the App.
        const sync::SyncError& e = pass.error();
        if (e.kind() == sync::SyncError::Kind::Offline || e.is_transient()) return std::optional(e.message());
        return std::unexpected(e.message());
    }
    // One sweep over the upload queue, as the App's upload worker makes.
    auto uploader = std::make_shared<ImportUploader>(client);
    auto wake = common::make_channel<sync::upload::Wake>(1);
    wake->close();  // the sweep ends where it would wait
    const std::atomic<bool> stop{false};
    sync::upload::drain_upload_queue(
        replica, uploader, [] { return sync::upload::UploadConditions{}; }, sync::upload::UploadPolicy{}, *wake, stop,
        [](std::uint64_t) {});
    auto left = sync::upload::pending_upload_count(replica);
    if (!left) return std::unexpected(left.error().message());
    // Waiting does not bring such a blob to the server: a failure, though it stays queued.
    if (!uploader->failed.empty())
        return std::unexpected(
            fmt::format("{} files not uploaded: {}", uploader->failed.size(), uploader->failure_reasons()));
    if (*left > 0)
        return std::optional(uploader->last_failure.value_or(fmt::format("{} files still to upload", *left)));
    return std::optional<std::string>();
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
    if (auto made = make_data_dir(data); !made) return std::unexpected(terminal_text(made.error()));

    auto replica = sync::replica::open_replica(data / REPLICA_FILE);
    if (!replica) return std::unexpected(terminal_text(replica.error().message()));
    // A library signed in to a server syncs with it, under the session's account, as the App
    // would: a pass over the local library would leave the server without the items and move
    // the pull cursors to the local library's revisions.
    auto saved = sync::replica::load_remote_session(*replica);
    if (!saved) return std::unexpected(terminal_text(saved.error().message()));
    // A library signed in whose token does not open here (another home directory, a lost key
    // file) is not a local library: imported under this user's name, the pictures would never
    // reach the account, and a later import would pass them over as already there.
    if (!*saved) {
        auto unopenable = sync::replica::unopenable_remote_session(*replica);
        if (!unopenable) return std::unexpected(terminal_text(unopenable.error().message()));
        if (*unopenable)
            return std::unexpected(terminal_text(fmt::format(
                "this library is signed in to {} as {}, but its saved token does not open here (another home "
                "directory, or its key file is gone): sign in again with pixorafe --server {} --token <token>",
                (*unopenable)->first, (*unopenable)->second, (*unopenable)->first)));
    }
    const std::string user = *saved ? (*saved)->user : user_name();
    const std::string scope = user_scope(user);

    pixoraserver::repo::FileBlobStore store(data);
    // A killed import's staging files stay until the same hash comes again: the week-old ones go
    // here, as in the App and on the server. A failed sweep leaves them for the next run.
    (void)store.sweep_staging(pixoraserver::repo::sweep::kStagingAgeSeconds);
    auto report = ingest::import(*path, user, scope, *replica, store, print_import_event);
    if (!report) return std::unexpected(terminal_text(report.error().message()));
    const std::vector<std::string> scopes = {scope};
    const std::string done = fmt::format("done: {} imported, {} skipped, {} failed", report->imported.size(),
                                         report->skipped.size(), report->failed.size());

    if (*saved) {
        auto pushed = sync_with_server(*replica, store, **saved, scopes);
        if (!pushed) return std::unexpected(terminal_text(pushed.error()));
        if (*pushed) {
            line(stdout, fmt::format("{} imported; not yet on the server: {}", report->imported.size(), terminal_text(**pushed)));
            return {};
        }
        line(stdout, done);
        return {};
    }

    auto db = pixoraserver::repo::db::open(data / LIBRARY_FILE);
    if (!db) return std::unexpected(terminal_text(db.error().message()));
    sync::LocalTransport transport(*db, user);
    auto pass = sync::replica::sync_once(*replica, transport, scopes, [](sync::replica::SyncStatus) {});
    if (!pass) return std::unexpected(terminal_text(pass.error().message()));

    line(stdout, done);
    return {};
}

int main(int argc, char** argv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    hide_token_arguments(argc, argv);
    CommandResult result;
    if (!args.empty() && args[0] == "login") result = login(std::span(args).subspan(1));
    else if (!args.empty() && args[0] == "import") result = import(std::span(args).subspan(1));
    else result = run(args);
    for (std::string& a : args) std::fill(a.begin(), a.end(), '\0');
    if (result) return 0;
    std::fflush(stdout);
    // Whatever came from outside was escaped where it entered the error; the program's own
    // texts (the two-line login usage) are printed whole.
    std::fputs(fmt::format("error: {}\n", result.error()).c_str(), stderr);
    std::fflush(stderr);
    return 1;
}

}  // namespace pixorafe::main
