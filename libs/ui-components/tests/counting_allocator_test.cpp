// Runs with the counting allocator installed as the global operator new/delete,
// as a program that wants the memory figure in its statistics line would.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>

#include "ui_components/math/render.hpp"
#include "ui_components/stats/counting_allocator.hpp"
#include "ui_components/stats/stats.hpp"
#include "ui_components/table/filter.hpp"

namespace {

using ui_components::stats::CountingAllocator;

// Unsized delete does not say how large the block was, so each block carries
// its size in a header as wide as its alignment.
constexpr std::size_t kHeader = 16;
std::atomic<std::uint64_t> g_news{0};

void* counted_new(std::size_t size, std::size_t alignment) noexcept {
  g_news.fetch_add(1, std::memory_order_relaxed);
  const std::size_t header = alignment > kHeader ? alignment : kHeader;
  if (size > std::numeric_limits<std::size_t>::max() - header) return nullptr;
  auto* block = static_cast<char*>(CountingAllocator::allocate(size + header, alignment));
  if (!block) return nullptr;
  std::memcpy(block, &size, sizeof size);
  return block + header;
}

void counted_delete(void* p, std::size_t alignment) noexcept {
  if (!p) return;
  const std::size_t header = alignment > kHeader ? alignment : kHeader;
  char* block = static_cast<char*>(p) - header;
  std::size_t size = 0;
  std::memcpy(&size, block, sizeof size);
  CountingAllocator::deallocate(block, size + header, alignment);
}

// While not negative, the number of allocations that still succeed before one fails.
std::atomic<std::int64_t> g_fail_after{-1};

void* throwing_new(std::size_t size, std::size_t alignment) {
  if (g_fail_after.load() == 0) throw std::bad_alloc();
  if (g_fail_after.load() > 0) g_fail_after.fetch_sub(1);
  if (void* p = counted_new(size, alignment)) return p;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t n) { return throwing_new(n, __STDCPP_DEFAULT_NEW_ALIGNMENT__); }
void* operator new[](std::size_t n) { return throwing_new(n, __STDCPP_DEFAULT_NEW_ALIGNMENT__); }
void* operator new(std::size_t n, std::align_val_t a) { return throwing_new(n, static_cast<std::size_t>(a)); }
void* operator new[](std::size_t n, std::align_val_t a) { return throwing_new(n, static_cast<std::size_t>(a)); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  return counted_new(n, __STDCPP_DEFAULT_NEW_ALIGNMENT__);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  return counted_new(n, __STDCPP_DEFAULT_NEW_ALIGNMENT__);
}
void operator delete(void* p) noexcept { counted_delete(p, __STDCPP_DEFAULT_NEW_ALIGNMENT__); }
void operator delete[](void* p) noexcept { counted_delete(p, __STDCPP_DEFAULT_NEW_ALIGNMENT__); }
void operator delete(void* p, std::size_t) noexcept { counted_delete(p, __STDCPP_DEFAULT_NEW_ALIGNMENT__); }
void operator delete[](void* p, std::size_t) noexcept { counted_delete(p, __STDCPP_DEFAULT_NEW_ALIGNMENT__); }
void operator delete(void* p, std::align_val_t a) noexcept { counted_delete(p, static_cast<std::size_t>(a)); }
void operator delete[](void* p, std::align_val_t a) noexcept { counted_delete(p, static_cast<std::size_t>(a)); }
void operator delete(void* p, std::size_t, std::align_val_t a) noexcept {
  counted_delete(p, static_cast<std::size_t>(a));
}
void operator delete[](void* p, std::size_t, std::align_val_t a) noexcept {
  counted_delete(p, static_cast<std::size_t>(a));
}

namespace {

using namespace std::chrono_literals;
using namespace ui_components::stats;

TEST(CountingAllocator, AlignmentsAndCounts) {
  for (std::size_t alignment : {8u, 16u, 64u, 4096u}) {
    const std::uint64_t before = CountingAllocator::bytes();
    void* p = CountingAllocator::allocate(100, alignment);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % alignment, 0u) << alignment;
    EXPECT_EQ(CountingAllocator::bytes(), before + 100);
    std::memset(p, 0xAB, 100);

    p = CountingAllocator::reallocate(p, 100, alignment, 5000);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % alignment, 0u) << alignment;
    EXPECT_EQ(static_cast<unsigned char*>(p)[99], 0xAB);  // contents kept
    EXPECT_EQ(CountingAllocator::bytes(), before + 5000);

    p = CountingAllocator::reallocate(p, 5000, alignment, 40);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(static_cast<unsigned char*>(p)[39], 0xAB);
    EXPECT_EQ(CountingAllocator::bytes(), before + 40);

    CountingAllocator::deallocate(p, 40, alignment);
    EXPECT_EQ(CountingAllocator::bytes(), before);
  }
  EXPECT_TRUE(CountingAllocator::installed());
}

TEST(CountingAllocator, FailedAllocationChangesNothing) {
  const std::size_t huge = std::numeric_limits<std::size_t>::max() - 4;
  for (std::size_t alignment : {8u, 64u}) {
    const std::uint64_t before = CountingAllocator::bytes();
    EXPECT_EQ(CountingAllocator::allocate(huge, alignment), nullptr);
    EXPECT_EQ(CountingAllocator::bytes(), before);

    void* p = CountingAllocator::allocate(32, alignment);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(CountingAllocator::reallocate(p, 32, alignment, huge), nullptr);
    EXPECT_EQ(CountingAllocator::bytes(), before + 32);
    CountingAllocator::deallocate(p, 32, alignment);
    EXPECT_EQ(CountingAllocator::bytes(), before);
  }
}

TEST(CountingAllocator, StatusLineShowsTheCount) {
  auto clock = std::make_shared<common::ManualClock>();
  SamplerOptions o;
  o.clock = clock;
  o.cpu = [] { return std::optional<double>(0.0); };
  o.spawn = [](std::function<void()>) { return true; };
  auto line = *start_sampler(std::nullopt, o);
  sampler_step(*line.state);
  EXPECT_TRUE(status_text(line));
  const std::string shown = text(line);
  EXPECT_TRUE(shown.starts_with("0ms · ")) << shown;
  EXPECT_TRUE(shown.ends_with("MB · 0% cpu")) << shown;
  EXPECT_EQ(shown.find('/'), std::string::npos) << shown;

  {
    std::lock_guard lock(line.state->latest_mutex);
    line.state->latest.resident_bytes = 300ull << 20;
  }
  clock->advance(1s);
  EXPECT_TRUE(status_text(line));
  EXPECT_TRUE(text(line).ends_with("/300MB · 0% cpu")) << text(line);

  // A frame whose text is not due allocates nothing.
  clock->advance(16ms);
  const std::uint64_t news = g_news.load();
  EXPECT_FALSE(status_text(line));
  EXPECT_EQ(g_news.load(), news);
}

}  // namespace

// A formula that stays on screen costs a cache lookup per frame and no allocation.
TEST(MathRenderCache, AHitAllocatesNothing) {
  for (int i = 0; i < 63; ++i) {
    std::string text = std::to_string(i);
    text.insert(text.begin(), 'k');
    (void)ui_components::math::render(text);
  }
  const auto first = ui_components::math::render("sum(k^2, k:=1, n)");
  const std::uint64_t before = g_news.load();
  for (int i = 0; i < 1000; ++i) {
    const auto hit = ui_components::math::render("sum(k^2, k:=1, n)");
    ASSERT_EQ(hit, first);
    (void)ui_components::math::render("k0");  // the oldest entry, rotated to the newest
  }
  EXPECT_EQ(g_news.load() - before, 0u);
}

// Resolving a query's conditions allocates one string per lower-cased value (values and list
// items) and nothing else: the resolved list lives in the conditions' own storage, field names are
// compared in place and operator texts are never copied.
TEST(TableFilterResolution, AllocatesTheLoweredValuesOnly) {
  namespace f = ui_components::table::filter;
  using ui::element::Length;
  const ui_components::table::TableColumn cols[] = {{"YEAR", Length::fixed(4)}, {"Name", Length::fixed(4)}};
  std::vector<f::Condition> in;
  // Values longer than the short-string buffer, so each lowered value is one allocation.
  in.push_back({"year", filter_query::FilterOp::Gt, ">", "A LONG VALUE OF TWENTY", {}});
  in.push_back({"nosuch", filter_query::FilterOp::Contains, ":", "ANOTHER LONG VALUE HERE", {}});
  in.push_back({"name", filter_query::FilterOp::NotLike, "not like", "ÄÖÜ ÄÖÜ ÄÖÜ ÄÖÜ ÄÖÜ ÄÖÜ", {}});
  in.push_back({"nosuch", filter_query::FilterOp::In, "in", "DROPPED,WITHOUT,A,TRACE,HERE", {"DROPPED", "WITHOUT"}});
  in.push_back({"name", filter_query::FilterOp::In, "in", "FIRST LONG LIST ITEM,SECOND LONG LIST ITEM",
                {"FIRST LONG LIST ITEM", "SECOND LONG LIST ITEM"}});
  const f::Condition* storage = in.data();
  const std::uint64_t before = g_news.load();
  auto out = f::resolve_fields(std::move(in), cols);
  const std::uint64_t used = g_news.load() - before;
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(static_cast<const void*>(out.data()), static_cast<const void*>(storage));
  EXPECT_EQ(out[0].column, 0u);
  EXPECT_EQ(out[0].value, "a long value of twenty");
  EXPECT_EQ(out[1].value, "äöü äöü äöü äöü äöü äöü");
  EXPECT_EQ(out[1].op, "not like");
  EXPECT_EQ(out[2].value, "first long list item,second long list item");
  EXPECT_EQ(out[2].items, (std::vector<std::string>{"first long list item", "second long list item"}));
  EXPECT_EQ(used, 2u + 3u);  // two single values; one list value and its two items

  // Moved, the list keeps its storage; the moved-from list is empty.
  f::ResolvedConditions moved = std::move(out);
  EXPECT_TRUE(out.empty());
  ASSERT_EQ(moved.size(), 3u);
  EXPECT_EQ(moved[2].items.size(), 2u);
  moved = f::ResolvedConditions{};
  EXPECT_TRUE(moved.empty());
}

// An allocation failing part way through resolution (at each lowered value in turn) leaves
// nothing behind: the kept and the unread conditions are all released.
TEST(TableFilterResolution, AFailedAllocationLeaksNothing) {
  namespace f = ui_components::table::filter;
  using ui::element::Length;
  const ui_components::table::TableColumn cols[] = {{"a", Length::fixed(4)}, {"b", Length::fixed(4)}};
  for (std::int64_t fail_at = 0; fail_at <= 9; ++fail_at) {
    const std::uint64_t before = CountingAllocator::bytes();
    {
      std::vector<f::Condition> in;
      for (const char* field : {"a", "x", "b", "a"})
        in.push_back({field, filter_query::FilterOp::In, "in", "A VALUE LONGER THAN THE BUFFER",
                      {"AN ITEM LONGER THAN THE BUFFER", "ANOTHER ITEM LONGER THAN IT"}});
      g_fail_after = fail_at;
      bool threw = false;
      try {
        auto out = f::resolve_fields(std::move(in), cols);
        g_fail_after = -1;
        EXPECT_EQ(out.size(), 3u);
      } catch (const std::bad_alloc&) {
        threw = true;
      }
      g_fail_after = -1;
      EXPECT_EQ(threw, fail_at < 9) << "fail at " << fail_at;  // 3 kept × (value + 2 items)
    }
    EXPECT_EQ(CountingAllocator::bytes(), before) << "fail at " << fail_at;
  }
}

