#include "ui/runtime/clipboard.hpp"

namespace ui::runtime::clipboard {

std::expected<std::string, std::string> get_text() { return std::unexpected(std::string(kUnavailable)); }
std::expected<void, std::string> set_text(std::string_view) { return std::unexpected(std::string(kUnavailable)); }
std::expected<ClipboardImage, std::string> get_image() { return std::unexpected(std::string(kUnavailable)); }
void set_backend(std::shared_ptr<ClipboardBackend>) {}
BackendGuard::BackendGuard(std::shared_ptr<ClipboardBackend> backend) { set_backend(std::move(backend)); }
BackendGuard::~BackendGuard() { set_backend(std::move(previous_)); }
std::shared_ptr<ClipboardBackend> default_backend() { return nullptr; }
std::shared_ptr<ClipboardBackend> program_backend(ProgramSet, ProgramOptions) { return nullptr; }
ProgramSet programs_for(std::string_view) { return {}; }
std::shared_ptr<ClipboardBackend> terminal_backend(int) { return nullptr; }
std::shared_ptr<ClipboardBackend> sdl_backend() { return nullptr; }
namespace testing {
void reset_slots() {}
}  // namespace testing

}  // namespace ui::runtime::clipboard

namespace ui::runtime {
void copy_selection(std::string_view text) { (void)clipboard::set_text(text); }
}  // namespace ui::runtime
