// The native pickers under a display: a typed path and Return answer it; Escape cancels.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "common/process.hpp"
#include "pixorafe/app/workers.hpp"
#include "test_support.hpp"

namespace {

using namespace pixorafe;
using namespace std::chrono_literals;
using app::WorkerEvent;

void xdotool(std::vector<std::string> args) {
    (void)common::process::Command("xdotool").args(args).output();
}

// Only windows that are mapped: zenity also makes windows that are never shown, and a focus
// request for one of those can never be granted.
std::string last_zenity_window() {
    auto out = common::process::Command("xdotool").args({"search", "--onlyvisible", "--class", "zenity"}).output();
    if (!out || !out->status.success()) return {};
    std::string ids(out->out.begin(), out->out.end());
    while (!ids.empty() && ids.back() == '\n') ids.pop_back();
    return ids.substr(ids.find_last_of('\n') + 1);
}

std::string focused_window() {
    auto out = common::process::Command("xdotool").args({"getwindowfocus"}).output();
    if (!out || !out->status.success()) return {};
    std::string id(out->out.begin(), out->out.end());
    while (!id.empty() && id.back() == '\n') id.pop_back();
    return id;
}

// Waits for the zenity dialog and gives it the keyboard. The dialog's own window comes after
// the application's leader window, once its widgets are mapped; on a busy machine a focus
// request can land before the window takes it, so it is repeated until the server agrees.
bool focus_picker() {
    for (int i = 0; i < 100; ++i) {
        if (!last_zenity_window().empty()) {
            std::this_thread::sleep_for(1500ms);
            for (int j = 0; j < 50; ++j) {
                const auto window = last_zenity_window();
                xdotool({"windowfocus", "--sync", window});
                if (!window.empty() && focused_window() == window) return true;
                std::this_thread::sleep_for(200ms);
            }
            return false;
        }
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

std::optional<WorkerEvent::ImportPathPicked> picked(const app::WorkerSender& events) {
    auto e = events->recv_for(30s);
    if (!e) return std::nullopt;
    return std::get<WorkerEvent::ImportPathPicked>(e->value);
}

TEST(Pickers, ATypedFolderIsPickedAndEscapeCancels) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display";
    sync::testing::TempDir dir;
    const auto folder = dir.path() / "photos";
    std::filesystem::create_directories(folder);
    auto events = common::make_channel<WorkerEvent>(256);

    app::start_pick_folder(events);
    ASSERT_TRUE(focus_picker());
    // "/" opens the location field; the rest is typed once it is there, which on a busy
    // machine takes a while.
    xdotool({"key", "slash"});
    std::this_thread::sleep_for(1500ms);
    xdotool({"type", "--delay", "40", folder.string().substr(1)});
    std::this_thread::sleep_for(1000ms);
    xdotool({"key", "Return"});
    auto first = picked(events);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->path, folder.string());

    app::start_pick_archive(events);
    ASSERT_TRUE(focus_picker());
    xdotool({"key", "Escape"});
    auto second = picked(events);
    ASSERT_TRUE(second);
    EXPECT_FALSE(second->path);
}

// Without a display (or without zenity) a picker answers at once with no path.
TEST(Pickers, NoDisplayIsACancel) {
    const char* display = std::getenv("DISPLAY");
    const std::string saved = display ? display : "";
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    auto events = common::make_channel<WorkerEvent>(256);
    app::pick_worker(events, false);
    if (display) ::setenv("DISPLAY", saved.c_str(), 1);
    auto e = events->try_recv();
    ASSERT_TRUE(e);
    EXPECT_FALSE(std::get<WorkerEvent::ImportPathPicked>(e->value).path);
}

}  // namespace
