// sync-probe: runs the client's sync calls on a data directory's saved session, for the
// end-to-end test.
//
//   sync-probe <data-dir> adopt <user>   re-queue every local row under "user/<user>"
//   sync-probe <data-dir> pass           one sync pass over the saved session (or the local
//                                        library), then one line per item: "<id> <scope> <rev>"
//
// Exit status 0 on success, 1 with "error: …" on standard error.

#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "pixorafe/app/data_dir.hpp"
#include "pixorafe/app/session.hpp"
#include "pixorafe/sync/replica/outbox.hpp"
#include "pixorafe/sync/replica/sync_pass.hpp"

namespace {

int fail(const std::string& text) {
    std::fprintf(stderr, "error: %s\n", text.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace pixorafe;
    if (argc < 3) return fail("usage: sync-probe <data-dir> adopt <user> | pass");
    const std::filesystem::path dir = argv[1];
    const std::string command = argv[2];
    auto r = sync::replica::open_replica(dir / main::REPLICA_FILE);
    if (!r) return fail(r.error().message());

    if (command == "adopt" && argc == 4) {
        if (auto a = sync::replica::adopt_library(*r, argv[3]); !a) return fail(a.error().message());
        auto n = sync::replica::outbox_len(*r);
        std::printf("queued %lld\n", static_cast<long long>(n ? *n : -1));
        return 0;
    }
    if (command != "pass" || argc != 3) return fail("usage: sync-probe <data-dir> adopt <user> | pass");

    auto session = app::open_session(dir, main::user_name());
    if (!session) return fail(session.error());
    const std::vector<std::string> scopes = {main::user_scope(session->user)};
    auto pass = sync::replica::sync_once(*r, *session->transport, scopes, [](sync::replica::SyncStatus) {});
    if (!pass) return fail(pass.error().message());
    std::fprintf(stderr, "pushed %llu pulled %llu\n", static_cast<unsigned long long>(pass->pushed),
                 static_cast<unsigned long long>(pass->pulled));
    auto st = r->conn().prepare("SELECT id, scope, rev FROM items ORDER BY id");
    if (!st) return fail(st.error().text());
    while (true) {
        auto row = st->step();
        if (!row) return fail(row.error().text());
        if (!*row) break;
        std::printf("%s %s %lld\n", st->get_text("id").c_str(), st->get_text("scope").c_str(),
                    static_cast<long long>(st->get_int("rev")));
    }
    return 0;
}
