#pragma once
// ui-widgets --tui in a private tmux server, for the widget programs' console tests.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "gfx/testing/tmux.hpp"

namespace ui_widgets_test {

namespace fs = std::filesystem;
using gfx::testing::slurp;
using gfx::testing::wait_for;

// Runs `ui-widgets --tui --log events.log ARGS` in session "w" and keeps its exit status.
class Tmux : public gfx::testing::TmuxServer {
 public:
  Tmux() : TmuxServer("widgets", "w") {}
  std::string log() const { return slurp(dir() / "events.log"); }
  void start(const std::string& args) const {
    const auto q = gfx::testing::shell_quote;
    start_script(q(UI_WIDGETS_TOOL) + " --tui --log " + q(dir() / "events.log") + " " + args + "\n" +
                 "echo $? > " + q(dir() / "status.tmp") + "\n" + "mv " + q(dir() / "status.tmp") + " " +
                 q(dir() / "status") + "\n" + "exec sleep 600\n");
  }
  void quit() const {
    keys({"C-q"});
    ASSERT_TRUE(wait_for([&] { return fs::exists(dir() / "status"); })) << "Ctrl+Q did not end the program";
    EXPECT_EQ(slurp(dir() / "status"), "0\n");
    EXPECT_EQ(pane("#{alternate_on}"), "0");
  }
};

}  // namespace ui_widgets_test
