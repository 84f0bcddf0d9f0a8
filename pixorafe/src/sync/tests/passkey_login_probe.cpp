// passkey-login-probe <server-url>: starts a sign-in hand-off session, prints
// "open: <page address>", waits up to 300 s for the browser, prints "username: <name>", then
// checks that the token opens a registration session ("token: works") and that the next poll
// of the finished session is refused ("next poll: <status> <message>"). Exit 0 when all hold.

#include <cstdio>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "pixorafe/sync/http/passkey.hpp"

int main(int argc, char** argv) {
    using namespace pixorafe::sync::http;
    if (argc != 2) {
        std::fprintf(stderr, "usage: passkey-login-probe <server-url>\n");
        return 2;
    }
    std::string_view url = argv[1];
    while (url.ends_with('/')) url.remove_suffix(1);
    auto session = passkey_session_start(fmt::format("{}/api/passkey/session", url), std::nullopt);
    if (!session) {
        fmt::print(stderr, "error: {}\n", session.error().fmt());
        return 1;
    }
    fmt::print("open: {}/passkey/?session={}\n", url, *session);
    std::fflush(stdout);
    auto& clock = *common::system_clock();
    auto login = wait_for_passkey_login(url, *session, clock.steady_now() + std::chrono::seconds(300), clock);
    if (!login) {
        fmt::print(stderr, "error: {}\n", login.error().fmt());
        return 1;
    }
    fmt::print("username: {}\n", login->username);
    auto reg = passkey_session_start(fmt::format("{}/api/passkey/register/session", url),
                                     fmt::format("Bearer {}", login->token));
    fmt::print("token: {}\n", reg ? "works" : "refused: " + reg.error().fmt());
    auto again = passkey_session_poll(url, *session);
    if (again) {
        fmt::print("next poll: answered\n");
        return 1;
    }
    fmt::print("next poll: {} {}\n", again.error().status(), again.error().fmt());
    std::fflush(stdout);
    return reg && again.error().status() == 404 ? 0 : 1;
}
