/*
 * Keeps text, image and switches in the back end itself while its handles hold a reference to it.
 * Handles made at different times therefore share one state, and a switch flipped between calls
 * reaches handles already made. The back end must outlive its handles.
 */
#pragma once
// A clipboard back end for tests: an in-memory text that fails or throws on demand and counts
// the handles made.

#include <stdexcept>
#include <string>

#include "ui/runtime/clipboard.hpp"

namespace clipboard_fake {

using namespace ui::runtime::clipboard;

class FakeBackend final : public ClipboardBackend {
 public:
  std::string text;
  ClipboardImage image;
  int handles = 0, sets = 0;
  bool fail_get = false, fail_set = false, fail_image = false;
  bool throw_get = false, throw_set = false, throw_image = false;

  std::unique_ptr<ClipboardHandle> create_handle() override {
    ++handles;
    return std::make_unique<Handle>(*this);
  }

 private:
  class Handle final : public ClipboardHandle {
   public:
    explicit Handle(FakeBackend& b) : b_(b) {}
    std::expected<std::string, std::string> get_text() override {
      // Throwing is tested first, so with both switches set the call throws instead of returning
      // the error.
      if (b_.throw_get) throw std::runtime_error("reader blew up");
      if (b_.fail_get) return std::unexpected(std::string("clipboard busy"));
      return b_.text;
    }
    std::expected<void, std::string> set_text(std::string t) override {
      if (b_.throw_set) throw std::runtime_error("writer blew up");
      if (b_.fail_set) return std::unexpected(std::string("write refused"));
      // Counts successful writes: a refused or throwing write leaves both the count and the text
      // as they were.
      ++b_.sets;
      b_.text = std::move(t);
      return {};
    }
    std::expected<ClipboardImage, std::string> get_image() override {
      if (b_.throw_image) throw std::runtime_error("image blew up");
      if (b_.fail_image) return std::unexpected(std::string("no image"));
      return b_.image;
    }

   private:
    FakeBackend& b_;
  };
};

}  // namespace clipboard_fake
