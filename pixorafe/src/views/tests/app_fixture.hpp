#pragma once
// The screens' test fixture: setters over the real App's state (its state-only construction: no
// replica file, workers or channels; a real TileCache), builders of the root and of single
// screens, and the App inside a real UiRuntime for frames, cell grids and the lowered regions.

#include <fmt/format.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "gfx/cells/cells.hpp"
#include "ui/testing_cells.hpp"
#include "pixorafe/app/app.hpp"
#include "pixorafe/state/queries.hpp"
#include "pixorafe/views/albums.hpp"
#include "pixorafe/views/dialogs.hpp"
#include "pixorafe/views/element_id.hpp"
#include "pixorafe/views/import.hpp"
#include "pixorafe/views/modal.hpp"
#include "pixorafe/views/settings.hpp"
#include "pixorafe/views/root.hpp"
#include "pixorafe/views/timeline.hpp"
#include "pixorafe/views/viewer.hpp"
#include "tree_query.hpp"
#include "ui/runtime/runtime.hpp"

namespace views_testing {

using pixorafe::app::App;
using pixorafe::app::AppMsg;
using pixorafe::app::SyncStatus;

// 13:07 UTC on 5 Mar 2024; items are taken a minute apart, a day apart per group, at +60.
inline constexpr std::int64_t kNewest = 1709644020;

// A tree built in its own arena, laid out at w × h.
struct Built {
  std::unique_ptr<el::FrameArena> arena = std::make_unique<el::FrameArena>();
  std::optional<el::Element<AppMsg>> tree;
  LayoutNode layout;
  ~Built() { tree.reset(); }
  Built() = default;
  Built(Built&&) noexcept = default;

  const el::ElementCore& core() const { return tree->core(); }
  std::optional<Found> key(std::uint64_t k) const { return find_key(core(), &layout, k); }
  std::optional<Found> id(std::string_view s) const { return key(pixorafe::views::element_id(s)); }
  std::optional<Found> text(std::string_view t) const { return find_text(core(), &layout, t); }
  std::vector<std::string> all_texts() const { return texts(core()); }
};

class AppFixture {
 public:
  AppFixture() : app_(std::make_unique<App>(App::state_only("alice"))) { app_->screens = &pixorafe::views::view; }

  App& app() { return *app_; }
  std::unique_ptr<App> take() { return std::move(app_); }

  // n items, per_day to a day, newest first; file names IMG_1.jpg …, thumbnails to load.
  AppFixture& items(std::size_t n, std::size_t per_day = 5) {
    auto& a = *app_;
    a.timeline.clear();
    for (std::size_t i = 0; i < n; ++i) {
      pixorafe::state::TimelineItem t;
      t.id = fmt::format("item-{:04}", i);
      const auto day = static_cast<std::int64_t>(per_day ? i / per_day : 0);
      const auto within = static_cast<std::int64_t>(per_day ? i % per_day : i);
      t.taken_at = kNewest - day * 86400 - within * 60;
      t.tz_offset_min = 60;
      t.filename = fmt::format("IMG_{}.jpg", i + 1);
      t.thumb_hash = fmt::format("thumb-{:04}", i);
      a.timeline.push_back(std::move(t));
    }
    a.days = pixorafe::state::day_groups(a.timeline);
    a.days_generation = App::next_days_generation();
    return *this;
  }
  // Day groups of the given sizes over as many items.
  AppFixture& day_sizes(const std::vector<std::size_t>& sizes) {
    std::size_t n = 0;
    for (auto s : sizes) n += s;
    items(n, 0);
    auto& a = *app_;
    std::size_t i = 0;
    std::int64_t day = 0;
    for (auto s : sizes) {
      for (std::size_t k = 0; k < s; ++k, ++i) a.timeline[i].taken_at = kNewest - day * 86400 - std::int64_t(k) * 60;
      ++day;
    }
    a.days = pixorafe::state::day_groups(a.timeline);
    a.days_generation = App::next_days_generation();
    return *this;
  }
  AppFixture& select(std::uint64_t k) { return set([&](App& a) { a.selected = k; }); }
  AppFixture& viewer(bool open = true) { return set([&](App& a) { a.viewer_open = open; }); }
  // The list's last reported scroll state.
  AppFixture& scroll(float offset, float height) {
    return set([&](App& a) { a.viewport = pixorafe::app::Viewport{offset, height}; });
  }
  AppFixture& search(std::string s) { return set([&](App& a) { a.search = std::move(s); }); }
  AppFixture& person(std::string id) { return set([&](App& a) { a.person_filter = std::move(id); }); }
  AppFixture& memories(std::size_t n) {
    return set([&](App& a) {
      a.memories.clear();
      for (std::size_t i = 0; i < n; ++i) {
        pixorafe::ingest::memories::Memory m;
        m.title = fmt::format("Trip {}", i + 1);
        if (!a.timeline.empty()) m.item_ids.push_back(a.timeline[i % a.timeline.size()].id);
        a.memories.push_back(std::move(m));
      }
    });
  }
  // Tags of item k as (id, name) pairs with ids "tag-<name>".
  AppFixture& tags(std::size_t k, const std::vector<std::string>& names) {
    return set([&](App& a) {
      auto& list = a.item_tags[a.timeline.at(k).id];
      for (const auto& n : names) list.emplace_back("tag-" + n, n);
    });
  }
  AppFixture& panel(std::uint8_t p) { return set([&](App& a) { a.panel = p; }); }
  AppFixture& remote(std::string url) {
    return set([&](App& a) { a.session = pixorafe::app::ServerSession{std::move(url), "token"}; });
  }
  AppFixture& window_controls(bool on = true) { return set([&](App& a) { a.window_controls = on; }); }
  AppFixture& sync(SyncStatus s) { return set([&](App& a) { a.sync_status = std::move(s); }); }
  AppFixture& uploads(std::uint64_t n) { return set([&](App& a) { a.pending_uploads = n; }); }
  // Albums "album-1" … with the titles and item counts.
  AppFixture& albums(const std::vector<std::pair<std::string, std::int64_t>>& list) {
    return set([&](App& a) {
      a.albums.clear();
      for (const auto& [title, count] : list) {
        pixorafe::state::AlbumSummary s;
        s.id = fmt::format("album-{}", a.albums.size() + 1);
        s.title = title;
        s.item_count = count;
        a.albums.push_back(std::move(s));
      }
    });
  }
  // People with the ids and, for the k-th, 10 × (k + 1) items.
  AppFixture& people(const std::vector<std::string>& ids) {
    return set([&](App& a) {
      a.people.clear();
      for (const auto& id : ids) {
        pixorafe::state::PersonSummary p;
        p.person_id = id;
        p.item_count = static_cast<std::int64_t>(10 * (a.people.size() + 1));
        a.people.push_back(std::move(p));
      }
    });
  }
  AppFixture& picker(bool open = true) { return set([&](App& a) { a.album_picker = open; }); }
  // An open sign-in form for the server and user.
  AppFixture& login(std::string server = "https://photos.example.net", std::string user = "alice") {
    return set([&](App& a) {
      a.login.emplace();
      a.login->sign_in_server = std::move(server);
      a.login->sign_in_user = std::move(user);
    });
  }
  AppFixture& form(const std::function<void(pixorafe::app::SignInForm&)>& f) {
    return set([&](App& a) { f(*a.login); });
  }
  // A successful sign-in waiting for the adoption choice.
  AppFixture& pending(std::string server, std::string user) {
    return set([&](App& a) {
      if (!a.login) a.login.emplace();
      a.login->pending_adoption = pixorafe::sync::replica::RemoteSession{std::move(server), std::move(user), "secret-token"};
    });
  }
  // The whole library's live items, before any filter.
  AppFixture& library(std::uint64_t n) { return set([&](App& a) { a.library_items = n; }); }
  // An administrator's user list.
  AppFixture& users(const std::vector<std::pair<std::string, bool>>& list) {
    return set([&](App& a) {
      a.users_loaded = true;
      a.admin_users.clear();
      for (const auto& [name, admin] : list) {
        pixoraserver_types::AdminUser u;
        u.username = name;
        u.is_admin = admin;
        a.admin_users.push_back(std::move(u));
      }
    });
  }
  AppFixture& set(const std::function<void(App&)>& f) {
    f(*app_);
    app_->days_generation = App::next_days_generation();  // f may have edited the day groups
    return *this;
  }

  // The whole frame's tree, laid out.
  Built root(float w = 100, float h = 30) {
    return build(w, h, [&](el::FrameArena& ar, ui::runtime::UiTheme& th) {
      return pixorafe::views::root(ar, *app_, w, h, th);
    });
  }
  // The timeline screen alone, for a content width w.
  Built timeline(float w = 98, float h = 24) {
    return build(w, h, [&](el::FrameArena& ar, ui::runtime::UiTheme& th) {
      return pixorafe::views::timeline::view(*app_, ar, w, h, th);
    });
  }
  Built viewer_panel(float w = 98, float h = 24) {
    return build(w, h, [&](el::FrameArena& ar, ui::runtime::UiTheme& th) {
      return pixorafe::views::viewer::panel(*app_, ar, w, h, th);
    });
  }
  Built albums_screen(float w = 98, float h = 24) {
    return build(w, h, [&](el::FrameArena& ar, ui::runtime::UiTheme& th) {
      return pixorafe::views::albums::view(*app_, ar, th);
    });
  }
  Built import_panel(float w = 98, float h = 24) {
    return build(w, h, [&](el::FrameArena& ar, ui::runtime::UiTheme& th) {
      return pixorafe::views::import::panel(*app_, ar, th);
    });
  }
  // The page inside the settings Scroll, laid out without a height limit.
  Built settings_page(float w = 98, float h = 24) {
    return build(w, h, [&](el::FrameArena& ar, ui::runtime::UiTheme& th) {
      return pixorafe::views::settings(ar, *app_, th);
    });
  }
  // Any builder over (arena, theme), laid out at w × h.
  template <class F>
  Built build(float w, float h, F&& f) {
    Built b;
    ui::runtime::UiTheme theme;
    b.tree.emplace(f(*b.arena, theme));
    b.layout = lay_out(b.core(), w, h);
    return b;
  }

 private:
  std::unique_ptr<App> app_;
};

// The App inside a real UI runtime, as the window and the console drive it.
struct Running {
  App* app = nullptr;
  std::unique_ptr<ui::runtime::UiRuntime> rt;
  float time = 0;

  explicit Running(AppFixture&& f) {
    auto owned = f.take();
    app = owned.get();
    rt = ui::runtime::UiRuntime::create<AppMsg, pixorafe::app::WindowRequest>(std::move(owned));
  }
  // One console frame of w × h cells with the events.
  gfx::scene::SharedScene frame(float w, float h, std::vector<gfx::input::InputEvent> events = {}) {
    gfx::input::FrameInput in;
    in.viewport = {w, h};
    in.time = time;
    in.events = events;
    time += 0.5f;
    return rt->frame(in);
  }
  // Sets the list's scroll position as if the user had scrolled there.
  void scroll_to(std::string_view id, float y) { rt->scroll_offsets[pixorafe::views::element_id(id)] = {0, y}; }
};


using ui_testing::grid_text;

// ---- the named screens of the goldens and of views-dump ----

struct NamedFixture {
  const char* name;
  void (*make)(AppFixture&);
  float scroll = 0;  // the timeline's scroll position, when scrolled
  std::uint32_t narrow = 59;  // the width of the small golden (24 rows high)
};

inline const std::vector<NamedFixture>& named_fixtures() {
  static const std::vector<NamedFixture> list = {
      {"timeline-memories", [](AppFixture& f) { f.items(23, 7).memories(3).select(2); }},
      {"timeline-empty", [](AppFixture&) {}},
      {"timeline-filtered", [](AppFixture& f) { f.items(4, 2).search("IMG").person("person-1").select(9); }},
      {"timeline-scrolled", [](AppFixture& f) { f.items(60, 9).select(30); }, 20},
      {"viewer",
       [](AppFixture& f) {
         f.items(120, 10).select(0).viewer().tags(0, {"beach", "family"});
         f.app().timeline[0].favorite = true;
         f.app().timeline[0].rotation = 2;
       }},
      {"albums",
       [](AppFixture& f) {
         f.panel(1).albums({{"Holidays", 12}, {"Empty", 0}, {"Bad\x1b[2Jname", 3}}).people({"p-a", "p-b", "p-c"});
         f.person("p-b");
         f.app().album_title = "Summer";
       },
       0, 40},
      {"import-idle", [](AppFixture& f) { f.panel(2); }, 0, 40},
      {"import-running",
       [](AppFixture& f) {
         f.panel(2).set([](App& a) {
           a.import_path = "/home/alice/Pictures";
           a.importing = true;
           a.import_found = 120;
           a.import_imported = 40;
           a.import_skipped = 3;
           a.import_failed = 1;
         });
       },
       0, 40},
      {"import-failed",
       [](AppFixture& f) {
         f.panel(2).set([](App& a) {
           a.import_path = "/home/alice/takeout.zip";
           a.import_last_error = "not a zip archive";
         });
       },
       0, 40},
      {"settings-local", [](AppFixture& f) { f.items(7).panel(3).albums({{"Holidays", 2}}); }, 0, 40},
      {"settings-admin",
       [](AppFixture& f) {
         f.items(7).panel(3).remote("https://photos.example.net").uploads(5);
         f.users({{"alice", true}, {"bob", false}});
         f.set([](App& a) {
           a.confirm_disconnect = true;
           a.admin_message = "user bob created";
         });
       },
       0, 40},
      {"picker-empty", [](AppFixture& f) { f.items(3).select(0).viewer().picker(); }, 0, 40},
      {"picker-albums",
       [](AppFixture& f) {
         f.items(3).select(0).viewer().picker().albums({{"Holidays", 12}, {"Holidays", 4}, {"Family", 30}});
       },
       0, 40},
      {"sign-in-busy",
       [](AppFixture& f) {
         f.panel(3).login().form([](pixorafe::app::SignInForm& s) {
           s.sign_in_password = "hunter2";
           s.sign_in_busy = true;
         });
       },
       0, 40},
      {"sign-in-error",
       [](AppFixture& f) {
         f.panel(3).login().form([](pixorafe::app::SignInForm& s) { s.sign_in_error = "invalid username or password"; });
       },
       0, 40},
      {"adoption",
       [](AppFixture& f) { f.items(3).panel(3).login().pending("https://photos.example.net", "alice").library(40); },
       0, 40},
  };
  return list;
}

inline const NamedFixture* named_fixture(std::string_view name) {
  for (const auto& f : named_fixtures())
    if (name == f.name) return &f;
  return nullptr;
}

// The fixture's screen as the console shows it at w × h, after the list's scroll report settled.
inline std::string dump(const NamedFixture& nf, std::uint32_t w, std::uint32_t h) {
  AppFixture f;
  nf.make(f);
  Running r(std::move(f));
  const auto fw = static_cast<float>(w), fh = static_cast<float>(h);
  if (nf.scroll > 0) r.scroll_to("timeline", nf.scroll);
  r.frame(fw, fh);
  auto scene = r.frame(fw, fh);
  if (!scene) return {};
  return grid_text(gfx::cells::render_cells(*scene, w, h));
}

}  // namespace views_testing
