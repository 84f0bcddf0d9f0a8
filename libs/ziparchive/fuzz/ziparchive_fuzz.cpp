// libFuzzer target: an arbitrary byte string opened as an archive, listed, and every entry
// read to the end in small chunks. Errors are expected; crashes, leaks and hangs are not.

#include <cstddef>
#include <cstdint>
#include <span>

#include "ziparchive/ziparchive.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ziparchive::Limits limits;
  limits.max_entries = 4096;
  limits.max_ppmd_memory = 4u << 20;
  limits.max_lzma_memory = 64u << 20;
  limits.max_zstd_window_log = 24;
  auto archive = ziparchive::Archive::open_memory(
      std::span<const std::byte>(reinterpret_cast<const std::byte*>(data), size), limits);
  if (!archive) return 0;
  auto entries = archive->entries();
  if (!entries) return 0;
  std::byte buf[4096];
  for (const auto& e : *entries) {
    auto reader = archive->open_entry(e);
    if (!reader) continue;
    // Declared sizes may be huge; the fuzzer only needs a bounded prefix of each entry.
    std::uint64_t budget = 1u << 20;
    while (budget > 0) {
      auto n = reader->read(buf);
      if (!n || *n == 0) break;
      budget -= std::min<std::uint64_t>(budget, *n);
    }
  }
  return 0;
}
