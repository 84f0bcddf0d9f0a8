// One App driven through seeded random runs of what a user and the background do (local edits,
// filters, selection moves, pulls through another connection), compared after every step with an
// App that reads the same replica for the first time: the partial reloads after a local edit and
// the re-filtering over an unchanged replica must show exactly what a full read shows.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <utility>

#include <fmt/format.h>

#include "http_support.hpp"
#include "library_fixture.hpp"
#include "pixorafe/app/app.hpp"
#include "pixorafe/sync/local_transport.hpp"
#include "pixorafe/sync/replica/rows.hpp"
#include "pixorafe/sync/replica/sync_pass.hpp"
#include "pixoraserver_repo/db.hpp"
#include "test_support.hpp"

namespace {

using namespace pixorafe;
using app::App;
using app::AppMsg;
using pixorafe::testing::item;
using sync::replica::AlbumItemRow;
using sync::replica::AlbumRow;
using sync::replica::ItemRow;
using sync::replica::ItemTagRow;
using sync::replica::Row;
using sync::replica::TagRow;

constexpr std::int64_t YEAR = 365 * 86400;
constexpr std::int64_t BASE = 1'700'000'000;

// The item as the replica holds it, or none.
std::optional<ItemRow> stored(sync::replica::Replica& r, const std::string& id) {
    auto got = sync::replica::get_item(r, id);
    return got && *got ? std::optional<ItemRow>(**got) : std::nullopt;
}

// The App's transport, with a write through another connection in the middle of a pass once it is
// armed: what the sync worker or the detection thread may store while an edit's pass runs.
class WritesDuringAPass final : public sync::SyncTransport {
public:
    explicit WritesDuringAPass(std::unique_ptr<sync::SyncTransport> inner) : inner_(std::move(inner)) {}
    std::expected<sync::PushResponse, sync::SyncError> push(const sync::PushRequest& request) const override {
        return inner_->push(request);
    }
    std::expected<sync::ChangesResponse, sync::SyncError> pull(const sync::ChangesRequest& request) const override {
        if (auto write = std::exchange(armed, nullptr)) write();
        return inner_->pull(request);
    }
    mutable std::function<void()> armed;

private:
    std::unique_ptr<sync::SyncTransport> inner_;
};

class ReloadDiff : public ::testing::Test {
protected:
    std::filesystem::path data() const { return dir.path() / "data"; }
    sync::replica::Replica writer() { return *sync::replica::open_replica(data() / "replica.sqlite"); }

    // What the App shows against a first read of the replica with the same filters. `before` is
    // the item selected before the step and its row: the selection stays on it while it is shown,
    // else keeps its row (clamped).
    std::string mismatch(const App& a, const std::optional<std::string>& before_id, std::uint64_t before_row) {
        App b = App::state_only("ann", data());
        b.replica = *sync::replica::open_replica(data() / "replica.sqlite");
        b.search = a.search;
        b.person_filter = a.person_filter;
        b.session = a.session;
        b.reload();
        std::string out;
        auto check = [&](bool same, const char* what) {
            if (!same) out += fmt::format(" {}", what);
        };
        check(a.timeline == b.timeline, "timeline");
        check(a.days == b.days, "days");
        check(a.albums == b.albums, "albums");
        check(a.memories == b.memories, "memories");
        check(a.item_tags == b.item_tags, "item_tags");
        check(a.people == b.people, "people");
        check(a.library_items == b.library_items, "library_items");
        check(a.pending_uploads == b.pending_uploads, "pending_uploads");
        std::uint64_t want = 0;
        if (!b.timeline.empty()) {
            const auto at = before_id ? std::ranges::find(b.timeline, *before_id, &state::TimelineItem::id)
                                      : b.timeline.end();
            want = at != b.timeline.end() ? static_cast<std::uint64_t>(at - b.timeline.begin())
                                          : std::min<std::uint64_t>(before_row, b.timeline.size() - 1);
        }
        if (a.selected != want) out += fmt::format(" selected {} (want {})", a.selected, want);
        check(!(a.viewer_open && a.timeline.empty()), "viewer open on nothing");
        return out;
    }

    // With `server`, the App behaves as on a server whose worker never runs: no pass, only reloads.
    void run(std::uint32_t seed, int steps, bool server);

    sync::testing::ScopedDataHome home;
    sync::testing::TempDir dir;
};

void ReloadDiff::run(std::uint32_t seed, int steps, bool server) {
    std::filesystem::remove_all(data());
    auto opened = App::open_local(data(), "ann");
    ASSERT_TRUE(opened) << opened.error();
    App a = std::move(*opened);
    std::mt19937 rng(seed);
    auto pick = [&](std::size_t n) { return static_cast<std::size_t>(std::uniform_int_distribution<std::size_t>(0, n - 1)(rng)); };
    auto chance = [&](int percent) { return static_cast<int>(pick(100)) < percent; };

    // Items years apart on a few days (the memories), some at one time (the order's ties), near
    // one place; ids that the searches find in part.
    std::vector<std::string> ids;
    int next_item = 0;
    auto new_item = [&]() {
        ItemRow it = item(fmt::format("i{:02}", next_item++), BASE - static_cast<std::int64_t>(pick(6)) * YEAR -
                                                                 static_cast<std::int64_t>(pick(3)) * 86400 -
                                                                 static_cast<std::int64_t>(pick(2)) * 60);
        if (chance(70)) it.filename = fmt::format("{}{}.jpg", chance(50) ? "sea" : "f", it.id);
        if (chance(70)) {
            it.lat = 48.1 + static_cast<double>(pick(3)) * 0.2;
            it.lon = 11.5;
        }
        if (chance(30)) it.tz_offset_min = static_cast<std::int32_t>(pick(3)) * 60 - 60;
        ids.push_back(it.id);
        return it;
    };
    {
        auto r = writer();
        for (int i = 0; i < 10; ++i) pixorafe::testing::put_item(r, new_item());
        pixorafe::testing::put_tag(r, "tb", "beach");
        pixorafe::testing::link_tag(r, "tb", ids[1]);
        pixorafe::testing::put(r, Row(AlbumRow{"al", "ann", "Trip", "user/ann", 1, std::nullopt}));
        pixorafe::testing::detections(r, ids[2], {"beach"}, {}, {{1, 0}});
    }
    a.sync_and_reload();
    auto meddling = std::make_unique<WritesDuringAPass>(std::move(a.transport));
    WritesDuringAPass& during_pass = *meddling;
    a.transport = std::move(meddling);
    // No sync worker runs for it, so nothing reaches that port.
    if (server) a.session = app::ServerSession{fmt::format("http://127.0.0.1:{}", sync::testing::closed_port()), "token"};
    // Another device on the same library: what it writes reaches the App with the App's next pass.
    std::filesystem::remove_all(dir.path() / "device");
    std::filesystem::create_directories(dir.path() / "device");
    auto device = *sync::replica::open_replica(dir.path() / "device" / "replica.sqlite");
    auto library = pixoraserver::repo::db::open(data() / "library.sqlite");
    ASSERT_TRUE(library);
    const sync::LocalTransport device_link(std::move(*library), "ann");
    const std::vector<std::string> device_scopes = {"user/ann"};
    auto device_pass = [&] {
        ASSERT_TRUE(sync::replica::sync_once(device, device_link, device_scopes, [](const auto&) {}));
    };
    device_pass();

    const std::vector<std::string> names = {"beach", "sea", "harbour", "Sea"};
    const std::vector<std::string> searches = {"", "", "f", "sea", "beach", "i0", " ", "zzz", "harb"};
    const std::vector<std::string> titles = {"Summer", "Trip", "Alps"};

    // A write through another connection, as a pull stores it.
    auto background = [&](std::string& what) {
        auto r = writer();
        auto apply = [&](const Row& row) { ASSERT_TRUE(sync::replica::apply_row_in_transaction(r, row)); };
        const std::string id = ids[pick(ids.size())];
        switch (pick(11)) {
            case 9:
            case 10: {
                device_pass();
                auto it = stored(device, id);
                if (!it) return;
                switch (pick(4)) {
                    case 0: it->favorite = !it->favorite; break;
                    case 1: it->deleted_at = BASE; break;
                    case 2: it->deleted_at.reset(); break;
                    default:
                        pixorafe::testing::put(device, Row(AlbumItemRow{"al", id, "ann", 5, "user/ann", 0, std::nullopt}));
                        break;
                }
                pixorafe::testing::put_item(device, *it);
                if (chance(50)) pixorafe::testing::put(device, Row(ItemTagRow{"tb", id, 7, std::nullopt, 0}));
                device_pass();
                what = "another device's edit of " + id;
                return;
            }
            case 0: {
                ItemRow it = new_item();
                what = "pull: new item " + it.id;
                apply(Row(it));
                break;
            }
            case 1:
            case 2: {
                auto it = stored(r, id);
                if (!it) return;
                switch (pick(5)) {
                    case 0: it->favorite = !it->favorite; break;
                    case 1: it->taken_at -= static_cast<std::int64_t>(pick(3)) * YEAR; break;
                    case 2: it->filename = fmt::format("sea{}.jpg", id); break;
                    case 3: it->deleted_at = BASE; break;
                    default: it->deleted_at.reset(); break;
                }
                what = "pull: changed item " + id;
                apply(Row(*it));
                break;
            }
            case 3:
                what = "deleted item row " + id;
                ASSERT_TRUE(r.conn().exec(fmt::format("DELETE FROM items WHERE id = '{}'", id)));
                break;
            case 4: {
                const bool removed = chance(40);
                what = fmt::format("pull: tag link {} {}", id, removed ? "removed" : "added");
                apply(Row(TagRow{"tb", "ann", "beach", std::nullopt, 1, std::nullopt}));
                apply(Row(ItemTagRow{"tb", id, 1, removed ? std::optional<std::int64_t>(2) : std::nullopt, 1}));
                break;
            }
            case 5: {
                const bool gone = chance(30);
                what = fmt::format("pull: album item {} {}", id, gone ? "removed" : "added");
                apply(Row(AlbumItemRow{"al", id, "ann", 1, "user/ann", 1, gone ? std::optional<std::int64_t>(2) : std::nullopt}));
                break;
            }
            case 6: {
                const bool deleted = chance(30);
                what = fmt::format("pull: album {}", deleted ? "deleted" : "renamed");
                apply(Row(AlbumRow{"al", "ann", titles[pick(titles.size())], "user/ann", 2,
                                   deleted ? std::optional<std::int64_t>(3) : std::nullopt}));
                break;
            }
            case 7:
                what = "faces of " + id;
                pixorafe::testing::detections(r, id, {}, {"sea view"}, {{chance(50) ? 1.0f : 0.0f, chance(50) ? 0.0f : 1.0f}});
                break;
            default:
                what = "outbox write of a new item";
                pixorafe::testing::put_item(r, new_item());
                break;
        }
    };

    bool pending = false;  // another connection wrote and the App has not reloaded since
    for (int step = 0; step < steps; ++step) {
        std::string what;
        if (chance(25)) {
            background(what);
            if (::testing::Test::HasFatalFailure()) return;
            // Either the pull's own reload follows, or a user's action meets the changed replica.
            // Another device's edit reaches the replica only with the App's next pass.
            if (!what.starts_with("another device")) {
                if (chance(40)) {
                    a.reload();
                    what += ", reload";
                } else {
                    pending = true;
                }
            }
            what += "; ";
        }
        std::string written_during_pass;
        if (chance(10)) during_pass.armed = [&] { background(written_during_pass); };
        const std::optional<std::string> before_id =
            a.selected_item() ? std::optional<std::string>(a.selected_item()->id) : std::nullopt;
        const std::uint64_t before_row = a.selected;
        const std::uint64_t generation = a.tile_generation;
        bool moves = false;  // the step moves the selection itself
        const auto* shown = a.selected_item();
        switch (pick(14)) {
            case 0: what += "favourite"; a.update(AppMsg::toggle_favorite()); break;
            case 1: what += "rotate"; a.update(AppMsg::rotate()); break;
            case 2:
                what += "trash";
                a.update(AppMsg::move_to_trash());
                a.tick(0.016f);  // the frame that shows what took its place
                break;
            case 3: {
                const std::string name = names[pick(names.size())];
                what += "tag " + name;
                a.update(AppMsg::tag_input_changed(name));
                a.update(AppMsg::add_tag());
                break;
            }
            case 4: {
                if (!shown) break;
                const auto tags = a.item_tags.find(shown->id);
                if (tags == a.item_tags.end() || tags->second.empty()) break;
                const std::string tag_id = tags->second[pick(tags->second.size())].first;
                what += "untag " + tag_id;
                a.update(AppMsg::remove_tag(tag_id));
                break;
            }
            case 5: {
                const std::string title = titles[pick(titles.size())];
                what += "new album " + title;
                a.update(AppMsg::album_title_changed(title));
                a.update(AppMsg::create_album());
                break;
            }
            case 6: {
                if (a.albums.empty()) break;
                const std::string album = a.albums[pick(a.albums.size())].id;
                what += "into album " + album;
                a.update(AppMsg::set_album_picker(true));
                a.update(AppMsg::add_to_album(album));
                break;
            }
            case 7:
            case 8: {
                const std::string text = searches[pick(searches.size())];
                what += fmt::format("search '{}'", text);
                a.update(AppMsg::search_changed(text));
                break;
            }
            case 9: {
                std::optional<std::string> person;
                if (!a.people.empty() && chance(60)) person = a.people[pick(a.people.size())].person_id;
                what += fmt::format("person {}", person.value_or("none"));
                a.update(AppMsg::set_person_filter(person));
                break;
            }
            case 10:
            case 11: {
                moves = true;
                static const AppMsg moves_[] = {AppMsg::left(), AppMsg::right(), AppMsg::up(), AppMsg::down()};
                const std::size_t k = pick(5);
                if (k < 4) {
                    what += fmt::format("move {}", k);
                    AppMsg m = moves_[k].clone();
                    a.update(m);
                } else {
                    const std::uint64_t row = a.timeline.empty() ? 0 : pick(a.timeline.size());
                    what += fmt::format("select {}", row);
                    a.update(AppMsg::select(row));
                }
                break;
            }
            case 12: what += "reload"; a.reload(); break;
            default: what += "sync and reload"; a.sync_and_reload(); break;
        }
        if (during_pass.armed) during_pass.armed = nullptr;
        else if (!written_during_pass.empty()) what += " (during its pass: " + written_during_pass + ")";
        // A step that read nothing leaves what another connection wrote for the next reload.
        if (pending && a.tile_generation == generation) {
            a.reload();
            what += ", reload";
        }
        if (a.tile_generation != generation) pending = false;
        // A move's own arithmetic is the handler test's; here it only has to survive the reloads.
        const std::string wrong =
            moves ? mismatch(a, a.selected_item() ? std::optional<std::string>(a.selected_item()->id) : std::nullopt,
                             a.selected)
                  : mismatch(a, before_id, before_row);
        if (!wrong.empty()) {
            ADD_FAILURE() << "seed " << seed << " step " << step << " (" << what << "):" << wrong;
            return;
        }
    }
}

TEST_F(ReloadDiff, RandomRunsShowWhatAFreshReadShows) {
    for (std::uint32_t seed : {1u, 2u, 3u, 4u}) {
        SCOPED_TRACE(seed);
        run(seed, 200, seed % 2 == 0);
        if (HasFailure()) return;
    }
}

}  // namespace
