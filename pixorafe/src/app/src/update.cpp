// The update hook: one message at a time, on the UI thread.

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "encoding/encoding.hpp"
#include "pixorafe/app/app.hpp"
#include "pixorafe/sync/replica/outbox.hpp"
#include "ui/element/caption.hpp"

namespace pixorafe::app {

namespace {

inline constexpr std::string_view KEEP_LOCAL_NOTICE = "cancelled \u2014 this library stays local";

}  // namespace

void App::selection_step(std::int64_t step) {
    const std::uint64_t n = timeline.size();
    if (n == 0) return;
    const __int128 next = static_cast<__int128>(selected) + step;
    if (next < 0) selected = 0;
    else if (next > static_cast<__int128>(n - 1)) selected = n - 1;
    else selected = static_cast<std::uint64_t>(next);
    reveal_selected = true;
    bump();
}

void App::wheel_step(float delta) {
    // Below half a notch (or not a number) is noise.
    if (!(std::abs(delta) >= 0.5f)) return;
    const auto now = clock->steady_now();
    if (last_wheel_step && now - *last_wheel_step < WHEEL_STEP_INTERVAL) return;
    last_wheel_step = now;
    selection_step(delta >= 0.5f ? -1 : 1);
}

bool App::back() {
    if (viewer_open) {
        viewer_open = false;
        bump();
        return false;
    }
    if (panel != PANEL_TIMELINE) {
        panel = PANEL_TIMELINE;
        bump();
        return false;
    }
    return true;
}

void App::open_memory(std::uint64_t index) {
    if (index >= memories.size() || memories[index].item_ids.empty()) return;
    const std::string& first = memories[index].item_ids.front();
    for (std::size_t i = 0; i < timeline.size(); ++i) {
        if (timeline[i].id != first) continue;
        viewer_open = false;
        panel = PANEL_TIMELINE;
        selected = i;
        bump();
        return;
    }
}

void App::resize_viewport(Viewport size) {
    if (std::abs(size.width - viewport.width) >= 1.0f || std::abs(size.height - viewport.height) >= 1.0f) {
        viewport = size;
        bump();
    }
}

void App::adopt_pending() {
    if (!login || !login->pending_adoption) return;
    // The running import writes its items under the account it started with: once the library
    // moved to another account they would be queued for a scope the server refuses, and every
    // later pass would fail on them. The choice stays open until the import has finished.
    if (importing) {
        login->sign_in_error = std::string(IMPORT_RUNNING_ERROR);
        bump();
        return;
    }
    sync::replica::RemoteSession pending = std::move(*login->pending_adoption);
    login->pending_adoption.reset();
    // A library that could not be re-queued must not be connected: its photos would never
    // reach the server. The choice is offered again with the reason.
    if (auto adopted = sync::replica::adopt_library(replica, pending.user); !adopted) {
        login->pending_adoption = std::move(pending);
        login->sign_in_error = adopted.error().message();
        bump();
        return;
    }
    connect(pending.server, pending.user, pending.token);
}

void App::keep_local() {
    if (!login || !login->pending_adoption) return;
    sync::replica::RemoteSession pending = std::move(*login->pending_adoption);
    login->pending_adoption.reset();
    if (events_tx) start_revoke(std::move(pending.server), std::move(pending.token));
    login->sign_in_notice = std::string(KEEP_LOCAL_NOTICE);
    bump();
}

void App::new_user_step() {
    const std::string name(encoding::trim_white_space(new_user_input));
    if (name.empty()) return;
    new_user_input.clear();
    create_user(name);
    bump();
}

std::int64_t App::row_step() const {
    // At least one, and never past what the signed step can carry.
    return static_cast<std::int64_t>(
        std::clamp<std::uint64_t>(grid_columns, 1, static_cast<std::uint64_t>(INT64_MAX)));
}

bool App::update(AppMsg& msg) {
    // Only a payload of the tag's own kind is read; anything else (never built by the screens)
    // would act on a made-up value.
    if (!msg.well_formed()) return false;
    // The disconnect question stands only while the settings stay on screen: asked, left
    // unanswered and met again later, its "yes" would take the focus and the next Enter would end
    // the session unasked.
    struct DropsStaleQuestion {
        App& app;
        ~DropsStaleQuestion() {
            if (app.panel == PANEL_SETTINGS || !app.confirm_disconnect) return;
            app.confirm_disconnect = false;
            app.bump();
        }
    } drops_stale_question{*this};
    // Setting a field to the value it holds changes nothing the screens show.
    auto assign = [&](auto& field, auto value) {
        if (field == value) return;
        field = std::move(value);
        bump();
    };
    auto set_text = [&](std::string& field) { assign(field, msg.text()); };
    auto set_form_text = [&](std::string SignInForm::*field) {
        if (login) assign((*login).*field, msg.text());
    };
    switch (msg.tag) {
        case AppMsg::ShowPanel:
            if (panel != msg.byte() || viewer_open) {
                panel = msg.byte();
                viewer_open = false;
                bump();
            }
            return false;
        case AppMsg::Select:
        case AppMsg::OpenItem:
            if (msg.index() < timeline.size() &&
                (selected != msg.index() || (msg.tag == AppMsg::OpenItem && !viewer_open))) {
                selected = msg.index();
                if (msg.tag == AppMsg::OpenItem) viewer_open = true;
                bump();
            }
            return false;
        case AppMsg::Left:
        case AppMsg::ViewerPrevious: selection_step(-1); return false;
        case AppMsg::Right:
        case AppMsg::ViewerNext: selection_step(1); return false;
        case AppMsg::Up: selection_step(-row_step()); return false;
        case AppMsg::Down: selection_step(row_step()); return false;
        case AppMsg::OpenViewer:
            if (!timeline.empty()) assign(viewer_open, true);
            return false;
        case AppMsg::Back: return back();
        case AppMsg::Wheel: wheel_step(msg.delta()); return false;
        case AppMsg::SearchChanged:
            search = msg.text();
            reload();
            return false;
        case AppMsg::TagInputChanged: set_text(tag_input); return false;
        case AppMsg::AddTag: add_tag(); return false;
        case AppMsg::RemoveTag: remove_tag(msg.text()); return false;
        case AppMsg::AlbumTitleChanged: set_text(album_title); return false;
        case AppMsg::CreateAlbum: create_album(); return false;
        case AppMsg::SetAlbumPicker:
            assign(album_picker, msg.byte() != 0);
            return false;
        case AppMsg::AddToAlbum: add_to_album(msg.text()); return false;
        case AppMsg::SetPersonFilter:
            person_filter = msg.optional_text();
            viewer_open = false;
            panel = PANEL_TIMELINE;
            reload();
            return false;
        case AppMsg::OpenSignIn: load_saved_login(*this); return false;
        case AppMsg::CloseSignIn:
            if (login) {
                // Dismissed with the form, a session waiting for the adoption answer is used by
                // no one: its token must not stay valid on the server.
                if (login->pending_adoption && events_tx)
                    start_revoke(login->pending_adoption->server, login->pending_adoption->token);
                login.reset();
                bump();
            }
            return false;
        case AppMsg::SignInServerChanged: set_form_text(&SignInForm::sign_in_server); return false;
        case AppMsg::SignInUserChanged: set_form_text(&SignInForm::sign_in_user); return false;
        case AppMsg::SignInPasswordChanged: set_form_text(&SignInForm::sign_in_password); return false;
        case AppMsg::PasswordSignIn: password_sign_in(); return false;
        case AppMsg::PasskeySignIn: passkey_sign_in(); return false;
        case AppMsg::AdoptLibrary: adopt_pending(); return false;
        case AppMsg::KeepLibraryLocal: keep_local(); return false;
        case AppMsg::AskDisconnect: assign(confirm_disconnect, true); return false;
        case AppMsg::ConfirmDisconnect:
            confirm_disconnect = false;
            disconnect();
            return false;
        case AppMsg::CancelDisconnect: assign(confirm_disconnect, false); return false;
        case AppMsg::NewUserNameChanged: set_text(new_user_input); return false;
        case AppMsg::CreateUser: new_user_step(); return false;
        case AppMsg::DeleteUser: delete_user(msg.text()); return false;
        case AppMsg::ResetUserPassword: reset_user_password(msg.text()); return false;
        case AppMsg::OldPasswordChanged: set_text(old_password); return false;
        case AppMsg::NewPasswordChanged: set_text(new_password); return false;
        case AppMsg::ChangePassword: change_password(old_password, new_password); return false;
        case AppMsg::ToggleFavorite: toggle_favorite(); return false;
        case AppMsg::Rotate: rotate_selected(); return false;
        case AppMsg::MoveToTrash: {
            if (trashed_unseen) return false;
            const state::TimelineItem* shown = selected_item();
            if (!shown) return false;
            const std::string id = shown->id;
            trash_selected(now_seconds());
            const state::TimelineItem* now_shown = selected_item();
            trashed_unseen = !now_shown || now_shown->id != id;
            return false;
        }
        case AppMsg::ImportPathChanged: set_text(import_path); return false;
        case AppMsg::StartImport: start_import(); return false;
        case AppMsg::PickImportFolder:
            if (events_tx) start_pick_folder(events_tx);
            return false;
        case AppMsg::PickImportArchive:
            if (events_tx) start_pick_archive(events_tx);
            return false;
        case AppMsg::OpenMemory: open_memory(msg.index()); return false;
        case AppMsg::ViewportResized: resize_viewport(msg.size()); return false;
        case AppMsg::WindowAction: return ui::element::push_window_action(window_actions, msg.byte());
        case AppMsg::Quit: return true;
    }
    return false;
}

}  // namespace pixorafe::app
