// The subcommands of ui-widgets: one line each; each lives in a source file of its own.
#include "ui_widgets.hpp"

namespace ui_widgets {

int run_table(const Options& options);
int run_grid(const Options& options);
int run_suggest(const Options& options);
int run_overlays(const Options& options);
int run_player(const Options& options);

namespace {
constexpr Subcommand kSubcommands[] = {
    {"table", "[--items N]", &run_table},
    {"grid", "[--items N]", &run_grid},
    {"suggest", "[TEXT]", &run_suggest},
    {"overlays", "", &run_overlays},
    {"player", "", &run_player},
};
}  // namespace

std::span<const Subcommand> subcommands() { return kSubcommands; }

}  // namespace ui_widgets
