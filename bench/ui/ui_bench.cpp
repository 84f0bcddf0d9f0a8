// ui-bench: prints our figure, the reference's figure from the same run and
// their ratio (ours / reference; lower is better).
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory_resource>
#include <string>
#include <string_view>
#include <vector>

#include "bench/timing.hpp"
#include "ui/element/element.hpp"

namespace {

using namespace ui::element;
using Clock = std::chrono::steady_clock;

// Storing each result in a volatile keeps the compiler from dropping the timed work as unused.
volatile std::uint64_t sink;

// Calls f `runs` times and returns the shortest wall time, since interruptions only lengthen a
// run. With runs at 0 it returns 1e300.
template <class F>
double fastest_ns(int runs, F&& f) {
  double best = 1e300;
  for (int r = 0; r < runs; ++r) {
    const auto t0 = Clock::now();
    f();
    const auto t1 = Clock::now();
    best = std::min(best, std::chrono::duration<double, std::nano>(t1 - t0).count());
  }
  return best;
}

// The unit is only printed, so callers must scale both figures to it first.
void report(const char* what, double ours, double ref, const char* unit) {
  std::printf("%-44s ours %10.1f %s  reference %10.1f %s  ratio %.2f\n", what, ours, unit, ref, unit, ours / ref);
}

constexpr int kRows = 2500;  // 4 elements per row: 10,000 elements

// The screen-like tree: a column of rows, each with a label, a button that
// sends a message and a spacer.
std::uint64_t build_ours(FrameArena& a, const std::vector<std::string>& labels) {
  std::uint64_t n = 0;
  {
    // The inner scope ends the tree's life before the arena it was built from is reset, so a run
    // covers both building and dropping.
    auto root = column<int>(a).gap(0.5f);
    auto& list = root.children_mut();
    list.reserve(kRows);
    for (int i = 0; i < kRows; ++i) {
      list.push_back(row<int>(a)
                         .gap(1)
                         .child(text<int>(a, labels[i]))
                         .child(button<int>(a, "Open", i).on_click(i + 1))
                         .child(spacer<int>(a).width(Length::fill(1)))
                         .release());
    }
    n = list.size();
  }
  a.reset();
  return n;
}

// The same records in std::pmr containers on a monotonic buffer: every field
// of an element, its strings and child list in the resource.
struct PmrElement {
  using allocator_type = std::pmr::polymorphic_allocator<>;
  explicit PmrElement(ElementKind k, allocator_type al) : kind(k), text(al), children(al), alloc(al) {}
  // Children reach a pmr vector through this constructor: allocator_type makes the vector append
  // its own allocator to the arguments. Both elements must share one resource, because the
  // handlers pointer moves as it is and is later deleted through the new alloc. Nulling it in o
  // prevents a second delete.
  PmrElement(PmrElement&& o, allocator_type al)
      : key(o.key), cache_key(o.cache_key), width(o.width), height(o.height), padding(o.padding), gap(o.gap),
        align(o.align), cross_align(o.cross_align), kind(o.kind), text(std::move(o.text), al),
        children(std::move(o.children), al), message(std::move(o.message)),
        handlers(std::exchange(o.handlers, nullptr)), alloc(al), color(o.color), background(o.background),
        border(o.border), shadow(o.shadow), text_scale(o.text_scale), opacity(o.opacity),
        transition(o.transition), transition_offset(o.transition_offset), font(o.font), radius(o.radius),
        flags(o.flags) {}
  // Passing on o's allocator lets the string and child list take over their storage without
  // allocating, as noexcept requires.
  PmrElement(PmrElement&& o) noexcept : PmrElement(std::move(o), o.alloc) {}
  ~PmrElement() {
    if (handlers) alloc.delete_object(handlers);
  }
  std::optional<std::uint64_t> key, cache_key;
  Length width, height;
  Padding padding;
  float gap = 0;
  Align align = Align::Start, cross_align = Align::Start;
  ElementKind kind;
  std::pmr::string text;
  // A vector of the still incomplete PmrElement is allowed as a member since C++17.
  std::pmr::vector<PmrElement> children;
  MsgBox message;
  // Owned by this element; null when it has no handlers.
  HandlersCore* handlers = nullptr;
  allocator_type alloc;
  std::optional<Rgba> color, background, border;
  std::optional<ShadowStyle> shadow;
  std::optional<float> text_scale, opacity, transition;
  std::optional<Vec2> transition_offset;
  std::optional<std::uint16_t> font;
  float radius = 0;
  std::uint8_t flags = 0;
};

std::uint64_t build_pmr(std::pmr::monotonic_buffer_resource& res, const std::vector<std::string>& labels) {
  std::uint64_t n = 0;
  {
    std::pmr::polymorphic_allocator<> al(&res);
    PmrElement root(ElementKind::Column, al);
    root.gap = 0.5f;
    // Reserved as in build_ours, so neither side pays for growing the list of rows.
    root.children.reserve(kRows);
    for (int i = 0; i < kRows; ++i) {
      PmrElement r(ElementKind::Row, al);
      r.gap = 1;
      PmrElement t(ElementKind::Text, al);
      t.text = labels[i];
      PmrElement b(ElementKind::Button, al);
      b.text = "Open";
      // Same values as button(a, "Open", i).on_click(i + 1): row 0 carries message 0 and click
      // message 1.
      b.message = MsgBox(i);
      b.handlers = al.new_object<HandlersCore>();
      b.handlers->on_click.emplace(i + 1);
      PmrElement s(ElementKind::Spacer, al);
      s.width = Length::fill(1);
      r.children.push_back(std::move(t));
      r.children.push_back(std::move(b));
      r.children.push_back(std::move(s));
      root.children.push_back(std::move(r));
    }
    n = root.children.size();
  }
  // Must follow root's destruction, which still walks elements stored in this buffer. Freeing
  // single blocks gives a monotonic resource nothing back; only this call does.
  res.release();
  return n;
}

}  // namespace

int main() {
  std::vector<std::string> labels;
  for (int i = 0; i < kRows; ++i) labels.push_back("Photo " + std::to_string(i) + " of the library");

  {
    FrameArena arena;
    // A buffer kept across frames, as the arena keeps its chunks: release() rewinds into it.
    std::vector<std::byte> frame_buffer(32 << 20);
    // The vector has already zeroed its 32 MiB, so that cost falls outside the timing. Should a
    // build outgrow the buffer, the resource takes further blocks from the default one.
    std::pmr::monotonic_buffer_resource res(frame_buffer.data(), frame_buffer.size());
    const double ours = fastest_ns(50, [&] { sink = build_ours(arena, labels); });
    const double ref = fastest_ns(50, [&] { sink = build_pmr(res, labels); });
    report("build and drop 10,000 elements (us)", ours / 1e3, ref / 1e3, "us");
  }

  {
    std::vector<std::string> names, words;
    for (int i = 0; i < 1000; ++i) {
      names.push_back("table-" + std::to_string(i));
      words.push_back(i % 2 ? "row" : "header-cell");
    }
    std::vector<std::string> joined;
    // Joined before the timing, so the reference pays for hashing alone. Entry 1 is "table-1",
    // 0xff, "row", 0xff: 12 bytes.
    for (int i = 0; i < 1000; ++i) joined.push_back(names[i] + '\xff' + words[i] + '\xff');
    // Taken in turns, so that a busy machine slows both alike.
    const auto [ours, ref] = bench::pair_ms(
        400,
        [&] {
          std::uint64_t acc = 0;
          for (int i = 0; i < 1000; ++i) acc += key_of(names[i], words[i]);
          sink = acc;
        },
        [&] {
          std::uint64_t acc = 0;
          std::hash<std::string_view> h;
          for (int i = 0; i < 1000; ++i) acc += h(joined[i]);
          sink = acc;
        });
    // Each figure is milliseconds for a pass over 1,000 keys: 0.01 ms is 10,000 ns, or 10 ns per
    // key.
    report("two-part key (ns per key)", ours * 1e6 / 1000, ref * 1e6 / 1000, "ns");
  }

  {
    FrameArena arena;
    // Takes an int message and returns a long, so map also changes the tree's message type.
    auto f = SharedFn<long(int)>::make([](int m) { return long{m} * 3; });
    double best = 1e300;
    for (int r = 0; r < 50; ++r) {
      {
        auto root = column<int>(arena);
        auto& list = root.children_mut();
        for (int i = 0; i < kRows; ++i) {
          list.push_back(row<int>(arena)
                             .child(text<int>(arena, labels[i]))
                             .child(button<int>(arena, "Open", i).on_click(i + 1))
                             .child(spacer<int>(arena))
                             .release());
        }
        // The clock starts after the tree is built. map consumes root, so each round needs a fresh
        // one.
        const auto t0 = Clock::now();
        auto mapped = std::move(root).map(f);
        const auto t1 = Clock::now();
        best = std::min(best, std::chrono::duration<double, std::nano>(t1 - t0).count());
        sink = mapped.children_mut().size();
      }
      // Runs once root and mapped are both gone.
      arena.reset();
    }
    // The divisor is kRows times 4 elements, root left out; it must change along with kRows.
    std::printf("%-44s ours %10.1f ns per element (no reference)\n", "map 10,000 elements", best / 10000);
  }
  return 0;
}
