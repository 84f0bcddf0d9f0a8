#include <gtest/gtest.h>

#include "pixorafe/app/app.hpp"

namespace {

using namespace pixorafe;
using app::App;
using app::AppMsg;

TEST(AppMsg, EveryTagHasItsPayloadKind) {
    using K = AppMsg::PayloadKind;
    const std::vector<AppMsg> made = {
        AppMsg::show_panel(1), AppMsg::select(2), AppMsg::open_item(3), AppMsg::wheel(1.0f),
        AppMsg::search_changed("x"), AppMsg::remove_tag("t"), AppMsg::set_album_picker(true),
        AppMsg::set_person_filter(std::nullopt), AppMsg::set_person_filter("p"), AppMsg::open_memory(0),
        AppMsg::viewport_resized(1, 2), AppMsg::window_action(3), AppMsg::quit(), AppMsg::back(),
    };
    for (const auto& m : made) EXPECT_TRUE(m.well_formed()) << int(m.tag);
    EXPECT_EQ(AppMsg::kind_of(AppMsg::SetPersonFilter), K::OptionalText);
    EXPECT_EQ(AppMsg::kind_of(AppMsg::ViewportResized), K::Size);
    EXPECT_EQ(AppMsg::kind_of(AppMsg::Wheel), K::Float);
    EXPECT_EQ(AppMsg::kind_of(AppMsg::RemoveTag), K::Text);
    EXPECT_EQ(AppMsg::kind_of(AppMsg::Quit), K::None);
    int texts = 0;
    for (int t = 0; t <= AppMsg::LAST_TAG; ++t) texts += AppMsg::kind_of(AppMsg::Tag(t)) == K::Text;
    EXPECT_EQ(texts, 14);
    EXPECT_FALSE(AppMsg(AppMsg::Select, std::string("x")).well_formed());

    // A copy owns its text.
    AppMsg original = AppMsg::search_changed("beach");
    AppMsg copy = original.clone();
    original.payload = std::string("gone");
    EXPECT_EQ(copy.text(), "beach");
    EXPECT_EQ(copy, AppMsg::search_changed("beach"));
}

TEST(AppState, StateOnlyConstructionHasTheInitialValues) {
    App a = App::state_only("ann");
    EXPECT_EQ(a.user, "ann");
    EXPECT_EQ(a.scopes, std::vector<std::string>{"user/ann"});
    EXPECT_FALSE(a.events_tx);
    EXPECT_FALSE(a.transport);
    EXPECT_FALSE(a.session);
    EXPECT_EQ(a.panel, 0);
    EXPECT_EQ(a.grid_columns, 4u);
    EXPECT_EQ(a.sync_status, app::SyncStatus(app::SyncStatus::Synced));
    EXPECT_EQ(a.tiles.capacity, 4096u);
    EXPECT_EQ(a.change_counter(), 0u);
    EXPECT_FALSE(a.caption_controls());
    // Its replica is in memory: the reload answers empty lists and counts as a change.
    a.reload();
    EXPECT_TRUE(a.timeline.empty());
    EXPECT_EQ(a.change_counter(), 1u);
    EXPECT_EQ(a.tile_generation, 1u);
    // A pass without a transport keeps the status and still reloads.
    a.sync_and_reload();
    EXPECT_EQ(a.sync_status, app::SyncStatus(app::SyncStatus::Synced));
    EXPECT_EQ(a.change_counter(), 2u);
}

}  // namespace
