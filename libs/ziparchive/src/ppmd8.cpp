// PPMd variant I, revision 1, as used by ZIP (method 98): a 2-byte header
// (order - 1 in bits 0-3, model memory in MiB - 1 in bits 4-11, restoration method in
// bits 12-15) followed by the range-coded symbols. The model lives in one arena addressed
// by 32-bit offsets (0 meaning none); every arena access is bounds-checked so that damaged
// input can only ever produce an error.

#include <array>
#include <cstdlib>

#include <fmt/format.h>

#include "internal.hpp"

namespace ziparchive::detail {
namespace {

// Decodes a PPMd stream by predicting each byte from the bytes before it. PpmdDecoder reads the
// header, then must call allocate(), start_decoder() and init() on the Model in that order before
// decode() asks for symbols one at a time. Model::decode_symbol() tries the current context and
// escapes to shorter ones until the symbol is found; the update methods then adjust frequencies,
// add contexts and choose the next context. Contexts, states and a history of recent bytes share
// one arena, and when it runs out restore_model() restarts or trims the model. Damage sets the
// sticky broken_ flag, which loops and callers test.
constexpr unsigned kMinOrder = 2;
constexpr unsigned kMaxOrder = 16;
constexpr unsigned kMaxFreq = 124;
constexpr std::uint32_t kUnit = 12;  // bytes per allocation unit (one context or two states)
constexpr unsigned kNumIndexes = 38;
constexpr std::uint32_t kEmpty = 0xFFFFFFFF;
constexpr unsigned kIntBits = 7;
constexpr unsigned kPeriodBits = 7;
constexpr unsigned kBinScale = 1u << (kIntBits + kPeriodBits);
constexpr std::uint32_t kTop = 1u << 24;
constexpr std::uint32_t kBot = 1u << 15;
constexpr std::uint32_t kSlack = 64;  // arena bytes past the model, so field reads never leave it

constexpr std::uint8_t kExpEscape[16] = {25, 14, 9, 7, 5, 5, 4, 4, 4, 3, 3, 3, 2, 2, 2, 2};
constexpr std::uint16_t kInitBinEsc[8] = {0x3CDD, 0x1F3F, 0x59BF, 0x48F3, 0x64A1, 0x5ABC, 0x6632, 0x6051};

enum Restore : unsigned { kRestart = 0, kCutOff = 1 };

// A state: symbol (1 byte), frequency (1 byte), successor (4 bytes).
struct StateVal {
  std::uint8_t symbol = 0;
  std::uint8_t freq = 0;
  std::uint32_t successor = 0;
};

// An adaptive estimate of the escape frequency: summ >> shift is the current value.
// make_esc_freq() takes that value out of summ, and an escape adds the context's total back.
struct See {
  std::uint16_t summ = 0;
  std::uint8_t shift = 0;
  std::uint8_t count = 0;

  void update() {
    // Each time count runs out, summ doubles and shift grows, so the estimate keeps its value but
    // reacts more slowly. A fresh entry with shift 3 and count 7 moves to shift 4 and count 24
    // after 7 updates. At shift 7 adaptation stops, which also keeps dummy_see_ fixed.
    if (shift < kPeriodBits && --count == 0) {
      summ = static_cast<std::uint16_t>(summ << 1);
      count = static_cast<std::uint8_t>(3u << shift++);
    }
  }
};

class Model {
 public:
  Model() {
    // Builds the block size classes: 1 to 4 units in steps of 1, 6 to 12 in steps of 2, 15 to 24
    // in steps of 3, then 28 to 128 in steps of 4. units2indx_ gives the smallest class that holds
    // a count, so 5 units map to the class of 6.
    for (unsigned i = 0, k = 0; i < kNumIndexes; ++i) {
      unsigned step = i >= 12 ? 4 : (i >> 2) + 1;
      do units2indx_[k++] = static_cast<std::uint8_t>(i);
      while (--step);
      indx2units_[i] = static_cast<std::uint8_t>(k);
    }
    // Values are even so that decode_symbol() can add prev_success_ as the lowest bit of the
    // column.
    ns2bsindx_[0] = 0;
    ns2bsindx_[1] = 2;
    for (unsigned i = 2; i < 11; ++i) ns2bsindx_[i] = 4;
    for (unsigned i = 11; i < 256; ++i) ns2bsindx_[i] = 6;
    unsigned i = 0;
    // Maps 0 to 4 to themselves, then uses groups that grow by one: 5 maps to 5, 6 and 7 to 6, 8
    // to 10 to 7. Small counts thus get rows of their own while large ones share.
    for (; i < 5; ++i) ns2indx_[i] = static_cast<std::uint8_t>(i);
    for (unsigned m = i, k = 1; i < 260; ++i) {
      ns2indx_[i] = static_cast<std::uint8_t>(m);
      if (--k == 0) k = (++m) - 4;
    }
  }
  ~Model() { std::free(mem_); }
  Model(const Model&) = delete;
  Model& operator=(const Model&) = delete;

  bool allocate(std::uint32_t size) {
    // Gives 1 to 4 and never 0, so nothing in the model sits at offset 0, which means "none". It
    // also makes align_ + size a multiple of 4.
    align_ = 4 - (size & 3);
    total_ = static_cast<std::uint64_t>(align_) + size + kSlack;
    mem_ = static_cast<std::uint8_t*>(std::calloc(static_cast<std::size_t>(total_), 1));
    size_ = size;
    return mem_ != nullptr;
  }

  // Needs a successful allocate() first, since restart() writes into the arena.
  void init(unsigned max_order, unsigned restore) {
    max_order_ = max_order;
    restore_ = restore;
    restart();
    dummy_see_.shift = kPeriodBits;
    dummy_see_.summ = 0;
    dummy_see_.count = 64;
  }

  // Range decoder start: the first four bytes.
  template <typename Next>
  bool start_decoder(Next&& next) {
    // code_ is kept relative to low_: decode() subtracts the same start from code_ that it adds to
    // low_.
    low_ = 0;
    range_ = 0xFFFFFFFF;
    code_ = 0;
    for (int i = 0; i < 4; ++i) code_ = (code_ << 8) | next();
    return code_ < 0xFFFFFFFF;
  }

  // One symbol (0-255), -1 for the end mark, -2 for damaged data.
  template <typename Next>
  int decode_symbol(Next&& next) {
    // An entry of -1 means the symbol is still possible, 0 that a longer context has already ruled
    // it out. It is filled only when the first context escapes.
    std::array<std::int8_t, 256> mask;
    if (ns(min_) != 0) {
      // The symbol loops read the state array directly, after one bounds check for all of it.
      const unsigned n = ns(min_);
      const std::uint32_t st = stats(min_);
      if (!ok(st, (n + 1) * 6)) return -2;
      const std::uint8_t* p = mem_ + st;
      // threshold() leaves range_ divided by the total, and the decode() that follows relies on
      // that. States are tried in stored order, which the updates keep roughly by falling
      // frequency, so the first test hits often.
      std::uint32_t count = threshold(summ(min_));
      if (broken_) return -2;
      std::uint32_t hi = p[1];
      if (count < hi) {
        decode(next, 0, hi);
        found_ = st;
        // The symbol is read before the update, which may reorder or overwrite the states that p
        // points at.
        int sym = p[0];
        update1_0();
        return broken_ ? -2 : sym;
      }
      prev_success_ = 0;
      for (unsigned k = 1; k <= n; ++k) {
        const std::uint32_t f = p[k * 6 + 1];
        hi += f;
        if (hi > count) {
          decode(next, hi - f, f);
          found_ = st + k * 6;
          int sym = p[k * 6];
          update1(found_);
          return broken_ ? -2 : sym;
        }
      }
      // The code value lies beyond the context's total, which no encoded symbol or escape can
      // produce.
      if (count >= summ(min_)) return -2;
      decode(next, hi, summ(min_) - hi);
      mask.fill(-1);
      for (unsigned k = 0; k <= n; ++k) mask[p[k * 6]] = 0;
    } else {
      std::uint32_t idx1 = one_state(min_);
      unsigned f = freq(idx1);
      if (f == 0) return -2;
      unsigned row = ns2indx_[f - 1];
      // Packs the column from separate bits: prev_success_ in bit 0, the suffix size class in bits
      // 1 and 2, the context flags in bits 3 and 4. A negative run_length_ shifts down to all ones
      // and so sets bit 5.
      unsigned col = ns2bsindx_[ns(suffix(min_))] + prev_success_ + flags(min_) +
                     ((static_cast<std::uint32_t>(run_length_ >> 26)) & 0x20);
      if (row >= 25 || col >= 64) return -2;
      std::uint16_t& prob = bin_summ_[row][col];
      // Dividing by 2^14 is a shift here, as the two outcomes of a single-state context always
      // share a total of kBinScale.
      range_ >>= 14;
      if (range_ == 0) return -2;
      if (code_ / range_ < prob) {
        decode(next, 0, prob);
        // Moves the probability by about 1/128 of the distance to its limit. From 8192, mean() is
        // 64, so a hit gives 8256 and an escape 8128.
        prob = static_cast<std::uint16_t>(prob + (1u << kIntBits) - mean(prob));
        found_ = one_state(min_);
        int sym = symbol(found_);
        update_bin();
        return broken_ ? -2 : sym;
      }
      decode(next, prob, (1u << 14) - prob);
      prob = static_cast<std::uint16_t>(prob - mean(prob));
      // Remembered for update_model(), which uses it as the escape share when a single-state
      // context gains its second state. After an escape to 8128 the index is 7 and the value 4.
      init_esc_ = kExpEscape[prob >> 10];
      mask.fill(-1);
      mask[symbol(one_state(min_))] = 0;
      prev_success_ = 0;
    }
    for (;;) {
      std::array<std::uint32_t, 256> ps;
      unsigned masked = ns(min_);
      // A suffix with the same number of states offers no symbol that is not masked already, so it
      // is skipped. Running out of suffixes means an escape from the root, which is the end mark.
      do {
        ++order_fall_;
        if (!suffix(min_)) return -1;
        min_ = suffix(min_);
      } while (ns(min_) == masked);
      if (broken_) return -2;
      const unsigned n = ns(min_);
      const std::uint32_t st = stats(min_);
      if (!ok(st, (n + 1) * 6)) return -2;
      const std::uint8_t* p = mem_ + st;
      std::uint32_t hi = 0;
      unsigned i = 0;
      // Both counts are stored less one, so the difference is the number of unmasked states. If
      // damage makes it wrap, the k > n test ends the loop before ps can overflow.
      const unsigned num = n - masked;
      for (unsigned k = 0; i != num; ++k) {
        if (k > n) return -2;  // fewer unmasked symbols than the counts promise
        if (mask[p[k * 6]]) {
          hi += p[k * 6 + 1];
          ps[i++] = k;
        }
      }
      std::uint32_t esc = 0;
      See* see = make_esc_freq(masked, esc);
      std::uint32_t freq_sum = esc + hi;
      std::uint32_t count = threshold(freq_sum);
      if (broken_) return -2;
      if (count < hi) {
        std::uint32_t acc = 0;
        unsigned k = 0;
        // Ends inside ps because count < hi, and hi is the sum of the same frequencies.
        for (;; ++k) {
          acc += p[ps[k] * 6 + 1];
          if (acc > count) break;
        }
        const std::uint32_t s = st + ps[k] * 6;
        const std::uint32_t f = p[ps[k] * 6 + 1];
        decode(next, acc - f, f);
        see->update();
        found_ = s;
        int sym = p[ps[k] * 6];
        update2();
        return broken_ ? -2 : sym;
      }
      if (count >= freq_sum) return -2;
      decode(next, hi, freq_sum - hi);
      // An escape raises the estimate for similar contexts, while a hit lets it sink, since
      // make_esc_freq() has already taken its share out.
      see->summ = static_cast<std::uint16_t>(see->summ + freq_sum);
      while (i) mask[p[ps[--i] * 6]] = 0;
    }
  }

 private:
  // ---- arena access ------------------------------------------------------------------
  bool ok(std::uint32_t o, std::uint32_t n) {
    // Adds in 64 bits so that a huge offset cannot wrap past the check. On failure reads give 0
    // and writes are dropped, so code may run on for a few steps until it tests broken_.
    if (static_cast<std::uint64_t>(o) + n <= total_) [[likely]]
      return true;
    return out_of_bounds();
  }
  [[gnu::cold, gnu::noinline]] bool out_of_bounds() {
    broken_ = true;
    return false;
  }
  std::uint8_t u8(std::uint32_t o) { return ok(o, 1) ? mem_[o] : 0; }
  void set_u8(std::uint32_t o, std::uint8_t v) {
    if (ok(o, 1)) mem_[o] = v;
  }
  std::uint16_t u16(std::uint32_t o) {
    std::uint16_t v = 0;
    if (ok(o, 2)) std::memcpy(&v, mem_ + o, 2);
    return v;
  }
  void set_u16(std::uint32_t o, std::uint16_t v) {
    if (ok(o, 2)) std::memcpy(mem_ + o, &v, 2);
  }
  std::uint32_t u32(std::uint32_t o) {
    std::uint32_t v = 0;
    if (ok(o, 4)) std::memcpy(&v, mem_ + o, 4);
    return v;
  }
  void set_u32(std::uint32_t o, std::uint32_t v) {
    if (ok(o, 4)) std::memcpy(mem_ + o, &v, 4);
  }
  void copy_units(std::uint32_t dst, std::uint32_t src, std::uint32_t nu) {
    if (ok(dst, nu * kUnit) && ok(src, nu * kUnit)) std::memmove(mem_ + dst, mem_ + src, nu * kUnit);
  }

  // Context: NumStats (1), Flags (1), SummFreq (2), Stats (4), Suffix (4); a context with a
  // single state keeps that state in place of SummFreq and Stats.
  unsigned ns(std::uint32_t c) { return u8(c); }
  void set_ns(std::uint32_t c, unsigned v) { set_u8(c, static_cast<std::uint8_t>(v)); }
  unsigned flags(std::uint32_t c) { return u8(c + 1); }
  void set_flags(std::uint32_t c, unsigned v) { set_u8(c + 1, static_cast<std::uint8_t>(v)); }
  unsigned summ(std::uint32_t c) { return u16(c + 2); }
  void set_summ(std::uint32_t c, unsigned v) { set_u16(c + 2, static_cast<std::uint16_t>(v)); }
  std::uint32_t stats(std::uint32_t c) { return u32(c + 4); }
  void set_stats(std::uint32_t c, std::uint32_t v) { set_u32(c + 4, v); }
  std::uint32_t suffix(std::uint32_t c) { return u32(c + 8); }
  void set_suffix(std::uint32_t c, std::uint32_t v) { set_u32(c + 8, v); }
  // The 6-byte state overlays SummFreq and Stats. Code that switches between the two forms must
  // copy the state out before writing those fields, or the reverse.
  static std::uint32_t one_state(std::uint32_t c) { return c + 2; }

  // State: Symbol (1), Freq (1), Successor (4).
  unsigned symbol(std::uint32_t s) { return u8(s); }
  unsigned freq(std::uint32_t s) { return u8(s + 1); }
  void set_freq(std::uint32_t s, unsigned v) { set_u8(s + 1, static_cast<std::uint8_t>(v)); }
  std::uint32_t successor(std::uint32_t s) { return u32(s + 2); }
  void set_successor(std::uint32_t s, std::uint32_t v) { set_u32(s + 2, v); }
  StateVal load(std::uint32_t s) { return {static_cast<std::uint8_t>(symbol(s)), static_cast<std::uint8_t>(freq(s)), successor(s)}; }
  void store(std::uint32_t s, const StateVal& v) {
    set_u8(s, v.symbol);
    set_u8(s + 1, v.freq);
    set_u32(s + 2, v.successor);
  }
  void swap_states(std::uint32_t a, std::uint32_t b) {
    StateVal t = load(a);
    store(a, load(b));
    store(b, t);
  }
  // The state of `sym` among the n + 1 states at `s`; 0 when the model has lost it.
  std::uint32_t find_state(std::uint32_t s, unsigned n, unsigned sym) {
    for (unsigned k = 0; k <= n; ++k, s += 6)
      if (symbol(s) == sym) return s;
    broken_ = true;
    return 0;
  }

  // Free-list node: Stamp (4), Next (4), NU (4).
  std::uint32_t stamp(std::uint32_t n) { return u32(n); }
  void set_stamp(std::uint32_t n, std::uint32_t v) { set_u32(n, v); }
  std::uint32_t node_next(std::uint32_t n) { return u32(n + 4); }
  void set_node_next(std::uint32_t n, std::uint32_t v) { set_u32(n + 4, v); }
  std::uint32_t node_nu(std::uint32_t n) { return u32(n + 8); }
  void set_node_nu(std::uint32_t n, std::uint32_t v) { set_u32(n + 8, v); }

  unsigned i2u(unsigned indx) { return indx < kNumIndexes ? indx2units_[indx] : (broken_ = true, 1u); }
  unsigned u2i(unsigned nu) { return nu >= 1 && nu <= 128 ? units2indx_[nu - 1] : (broken_ = true, 0u); }
  static std::uint32_t u2b(std::uint32_t nu) { return nu * kUnit; }

  // ---- sub-allocator -----------------------------------------------------------------
  void insert_node(std::uint32_t node, unsigned indx) {
    set_stamp(node, kEmpty);
    set_node_next(node, free_list_[indx]);
    set_node_nu(node, i2u(indx));
    free_list_[indx] = node;
    ++stamps_[indx];
  }
  std::uint32_t remove_node(unsigned indx) {
    std::uint32_t node = free_list_[indx];
    free_list_[indx] = node_next(node);
    --stamps_[indx];
    return node;
  }
  // Frees the tail of a block cut down to a smaller class. If the rest is no exact class it
  // becomes two blocks: taking 15 units from 24 leaves 9, stored as 8 and 1. The second piece is
  // at most 3 units, where class index equals units less one.
  void split_block(std::uint32_t ptr, unsigned old_indx, unsigned new_indx) {
    unsigned nu = i2u(old_indx) - i2u(new_indx);
    ptr += u2b(i2u(new_indx));
    unsigned i = u2i(nu);
    if (i2u(i) != nu) {
      unsigned k = i2u(--i);
      insert_node(ptr + u2b(k), nu - k - 1);
    }
    insert_node(ptr, i);
  }

  // Merges neighbouring free blocks and sorts the results back into the lists. The first pass
  // empties the lists into one chain, absorbing free blocks that follow directly and setting their
  // size to 0; the second skips those and cuts up the rest. Linking overwrites Next fields only
  // after they have been read.
  void glue_free_blocks() {
    // Chain of candidate blocks, linked through their Next fields.
    std::uint32_t head = 0;
    std::uint32_t prev_field = 0;  // offset of the Next field to patch; 0 = head
    auto link = [&](std::uint32_t v) {
      if (prev_field == 0)
        head = v;
      else
        set_u32(prev_field, v);
    };
    glue_count_ = 1u << 13;
    stamps_.fill(0);
    // Unused space between lo_unit_ and hi_unit_ may hold an old kEmpty mark. Clearing it stops
    // the merge at that gap.
    if (lo_unit_ != hi_unit_) set_stamp(lo_unit_, 0);
    for (unsigned i = 0; i < kNumIndexes; ++i) {
      std::uint32_t next = free_list_[i];
      free_list_[i] = 0;
      while (next != 0 && !broken_) {
        std::uint32_t node = next;
        if (node_nu(node) != 0) {
          link(next);
          prev_field = node + 4;
          std::uint32_t node2;
          while (!broken_ && stamp(node2 = node + u2b(node_nu(node))) == kEmpty) {
            if (node_nu(node2) == 0) {
              broken_ = true;
              break;
            }
            set_node_nu(node, node_nu(node) + node_nu(node2));
            set_node_nu(node2, 0);
          }
        }
        next = node_next(node);
      }
    }
    link(0);
    while (head != 0 && !broken_) {
      std::uint32_t node = head;
      head = node_next(node);
      std::uint32_t nu = node_nu(node);
      if (nu == 0) continue;
      // Blocks above the largest class are cut up: 300 units become two of 128 and one of 44.
      for (; nu > 128; nu -= 128, node += u2b(128)) insert_node(node, kNumIndexes - 1);
      unsigned i = u2i(nu);
      if (i2u(i) != nu) {
        unsigned k = i2u(--i);
        insert_node(node + u2b(k), nu - k - 1);
      }
      insert_node(node, i);
    }
  }

  // The fallback when the class list is empty. It glues if the countdown has run out, then splits
  // a larger free block, then lowers units_start_ into the space above the text. Returns 0 when
  // none of these works, which callers answer with restore_model().
  std::uint32_t alloc_units_rare(unsigned indx) {
    if (glue_count_ == 0) {
      glue_free_blocks();
      if (free_list_[indx] != 0) return remove_node(indx);
    }
    unsigned i = indx;
    do {
      if (++i == kNumIndexes) {
        std::uint32_t bytes = u2b(i2u(indx));
        --glue_count_;
        // Strictly greater, so the text end stays below units_start_. Offsets below units_start_
        // are read as text pointers and those above as contexts, and the two must not meet.
        if (units_start_ - text_ > bytes) {
          units_start_ -= bytes;
          return units_start_;
        }
        return 0;
      }
    } while (free_list_[i] == 0);
    std::uint32_t r = remove_node(i);
    split_block(r, i, indx);
    return r;
  }

  std::uint32_t alloc_units(unsigned indx) {
    if (free_list_[indx] != 0) return remove_node(indx);
    std::uint32_t bytes = u2b(i2u(indx));
    if (bytes <= hi_unit_ - lo_unit_) {
      std::uint32_t r = lo_unit_;
      lo_unit_ += bytes;
      return r;
    }
    return alloc_units_rare(indx);
  }

  // Returns the block's offset after shrinking, which may differ from old_ptr, so the caller must
  // store it. A ready block of the smaller class is preferred; otherwise the tail is split off in
  // place.
  std::uint32_t shrink_units(std::uint32_t old_ptr, unsigned old_nu, unsigned new_nu) {
    unsigned i0 = u2i(old_nu);
    unsigned i1 = u2i(new_nu);
    if (i0 == i1) return old_ptr;
    if (free_list_[i1] != 0) {
      std::uint32_t ptr = remove_node(i1);
      copy_units(ptr, old_ptr, new_nu);
      insert_node(old_ptr, i0);
      return ptr;
    }
    split_block(old_ptr, i0, i1);
    return old_ptr;
  }

  void free_units(std::uint32_t ptr, unsigned nu) { insert_node(ptr, u2i(nu)); }

  // A freed unit at the very bottom of the units area goes back to the text area instead of a free
  // list.
  void special_free_unit(std::uint32_t ptr) {
    if (ptr != units_start_)
      insert_node(ptr, 0);
    else
      units_start_ += kUnit;
  }

  std::uint32_t move_units_up(std::uint32_t old_ptr, unsigned nu) {
    unsigned indx = u2i(nu);
    // Moves a block only if it lies near the bottom and the free block is higher up, which clears
    // room for text. An empty list reads as 0, below any block, so the block then stays.
    if (old_ptr > units_start_ + 16 * 1024 || old_ptr > free_list_[indx]) return old_ptr;
    std::uint32_t ptr = remove_node(indx);
    copy_units(ptr, old_ptr, nu);
    if (old_ptr != units_start_)
      insert_node(old_ptr, indx);
    else
      units_start_ += u2b(i2u(indx));
    return ptr;
  }

  // Gives the run of free blocks at the bottom of the units area to the text. The first loop walks
  // them, sets their stamps to 0 and counts them by class; the second unlinks those marked nodes
  // from their lists. Both are needed, because the lists would otherwise point into text.
  void expand_text_area() {
    std::array<std::uint32_t, kNumIndexes> count{};
    if (lo_unit_ != hi_unit_) set_stamp(lo_unit_, 0);
    std::uint32_t node = units_start_;
    while (!broken_ && stamp(node) == kEmpty) {
      std::uint32_t nu = node_nu(node);
      set_stamp(node, 0);
      ++count[u2i(nu)];
      if (nu == 0) {
        broken_ = true;
        break;
      }
      node += u2b(nu);
    }
    units_start_ = node;
    for (unsigned i = 0; i < kNumIndexes && !broken_; ++i) {
      // `slot` is where the current link is kept: the list head, or a node's Next field.
      std::uint32_t slot_node = 0;  // 0 = the list head
      auto get = [&]() { return slot_node == 0 ? free_list_[i] : node_next(slot_node); };
      auto set = [&](std::uint32_t v) {
        if (slot_node == 0)
          free_list_[i] = v;
        else
          set_node_next(slot_node, v);
      };
      while (count[i] != 0 && !broken_) {
        std::uint32_t n = get();
        // Removes consecutive marked nodes from the current link before stepping on. count[i] says
        // how many remain, so the walk stops early, and a list that ends too soon means damage.
        while (!broken_ && n != 0 && stamp(n) == 0) {
          set(node_next(n));
          n = get();
          --stamps_[i];
          if (--count[i] == 0) break;
        }
        if (count[i] == 0) break;
        if (n == 0) {
          broken_ = true;
          break;
        }
        slot_node = n;
      }
    }
  }

  // Arena size less the free gap between the unit ends, the space above the text and the listed
  // free blocks. stamps_ must match the list lengths for this to hold.
  std::uint32_t used_memory() {
    std::uint32_t v = 0;
    for (unsigned i = 0; i < kNumIndexes; ++i) v += stamps_[i] * indx2units_[i];
    return size_ - (hi_unit_ - lo_unit_) - (units_start_ - text_) - u2b(v);
  }

  // ---- model -------------------------------------------------------------------------
  void restart() {
    free_list_.fill(0);
    stamps_.fill(0);
    text_ = align_;
    hi_unit_ = text_ + size_;
    // Gives about 7/8 of the arena to units and the rest to text. For 1 MiB, 1048576 / 8 / 12 is
    // 10922, so units get 10922 * 7 * 12 = 917448 bytes.
    lo_unit_ = units_start_ = hi_unit_ - size_ / 8 / kUnit * 7 * kUnit;
    glue_count_ = 0;
    order_fall_ = max_order_;
    run_length_ = init_rl_ = -static_cast<std::int32_t>(max_order_ < 12 ? max_order_ : 12) - 1;
    prev_success_ = 0;

    // Builds the root: one unit from the top for the context and 128 units from the bottom for its
    // 256 states of 6 bytes. Each symbol starts at frequency 1, and the total of 257 leaves 1 for
    // the escape.
    hi_unit_ -= kUnit;
    min_ = max_ = hi_unit_;
    set_suffix(min_, 0);
    set_ns(min_, 255);
    set_flags(min_, 0);
    set_summ(min_, 256 + 1);
    found_ = lo_unit_;
    lo_unit_ += u2b(256 / 2);
    set_stats(min_, found_);
    for (unsigned i = 0; i < 256; ++i) store(found_ + i * 6, {static_cast<std::uint8_t>(i), 1, 0});

    // Seeds the single-state probabilities, higher for rows of higher frequency. In row 0, i
    // becomes 1, so column 0 gets 16384 - 15581 / 2 = 8594. The value repeats every 8 columns, so
    // flags and run length make no difference at first.
    for (unsigned i = 0, m = 0; m < 25; ++m) {
      while (ns2indx_[i] == m) ++i;
      for (unsigned k = 0; k < 8; ++k) {
        auto val = static_cast<std::uint16_t>(kBinScale - kInitBinEsc[k] / (i + 1));
        for (unsigned r = 0; r < 64; r += 8) bin_summ_[m][k + r] = val;
      }
    }
    // Seeds the escape estimates by row. In row 0, i becomes 1, giving (2 + 5) << 3 = 56, which is
    // read back as 7.
    for (unsigned i = 0, m = 0; m < 24; ++m) {
      while (ns2indx_[i + 3] == m + 3) ++i;
      for (unsigned k = 0; k < 32; ++k) {
        See& s = see_[m][k];
        s.shift = kPeriodBits - 4;
        s.summ = static_cast<std::uint16_t>((2 * i + 5) << s.shift);
        s.count = 7;
      }
    }
  }

  // Shrinks and recounts a context of at least two states whose state count has already been
  // lowered. scale 1 halves frequencies rounding up, and scale 0 keeps them. `esc` is what remains
  // of the old total after the listed frequencies, so the states passed in must be the ones left.
  void refresh(std::uint32_t ctx, unsigned old_nu, unsigned scale) {
    unsigned i = ns(ctx);
    // Two states fit in a unit, so i + 1 states need (i + 2) >> 1 units: 5 states have i = 4 and
    // take 3.
    std::uint32_t s = shrink_units(stats(ctx), old_nu, (i + 2) >> 1);
    set_stats(ctx, s);
    unsigned fl = (flags(ctx) & (0x10 + 0x04 * scale)) + 0x08 * (symbol(s) >= 0x40);
    unsigned esc = summ(ctx) - freq(s);
    unsigned f = (freq(s) + scale) >> scale;
    set_freq(s, f);
    unsigned sum = f & 0xFF;
    do {
      s += 6;
      esc -= freq(s);
      f = (freq(s) + scale) >> scale;
      set_freq(s, f);
      sum += f & 0xFF;
      fl |= 0x08 * (symbol(s) >= 0x40);
    } while (--i);
    set_summ(ctx, sum + ((esc + scale) >> scale));
    set_flags(ctx, fl);
  }

  // Prunes the tree below ctx and returns ctx, or 0 if it was freed, which the caller stores as
  // the new successor. Successors below units_start_ are text pointers, which no longer hold once
  // the text restarts, so they are dropped.
  std::uint32_t cut_off(std::uint32_t ctx, unsigned order) {
    if (broken_) return 0;
    if (ns(ctx) == 0) {
      std::uint32_t s = one_state(ctx);
      if (successor(s) >= units_start_) {
        if (order < max_order_)
          set_successor(s, cut_off(successor(s), order + 1));
        else
          set_successor(s, 0);
        if (successor(s) || order <= 9) return ctx;
      }
      special_free_unit(ctx);
      return 0;
    }
    const unsigned tmp = (ns(ctx) + 2) >> 1;
    set_stats(ctx, move_units_up(stats(ctx), tmp));
    const std::uint32_t st = stats(ctx);
    int i = static_cast<int>(ns(ctx));
    // Runs from the end, swapping states without a context successor behind index i. Afterwards 0
    // to i are the states to keep.
    for (int j = i; j >= 0; --j) {
      std::uint32_t s = st + static_cast<std::uint32_t>(j) * 6;
      if (successor(s) < units_start_) {
        std::uint32_t s2 = st + static_cast<std::uint32_t>(i--) * 6;
        set_successor(s, 0);
        swap_states(s, s2);
      } else if (order < max_order_) {
        set_successor(s, cut_off(successor(s), order + 1));
      } else {
        set_successor(s, 0);
      }
    }
    // At order 0 the root keeps all its states, so any symbol can still be coded there.
    if (i != static_cast<int>(ns(ctx)) && order) {
      set_ns(ctx, static_cast<unsigned>(i) & 0xFF);
      std::uint32_t s = st;
      if (i < 0) {
        free_units(s, tmp);
        special_free_unit(ctx);
        return 0;
      }
      if (i == 0) {
        // The context falls back to the single-state form. The state is copied out before
        // free_units() overwrites the start of its block, and the frequency shrinks: 40 becomes
        // (40 + 11) >> 3 = 6.
        set_flags(ctx, (flags(ctx) & 0x10) + 0x08 * (symbol(s) >= 0x40));
        store(one_state(ctx), load(s));
        free_units(s, tmp);
        set_freq(one_state(ctx), (freq(one_state(ctx)) + 11) >> 3);
      } else {
        refresh(ctx, tmp, summ(ctx) > 16u * static_cast<unsigned>(i));
      }
    }
    return ctx;
  }

  // Called when memory runs out in the middle of an update. c1 is the context where update_model()
  // stopped: those from max_ up to it already hold the new symbol, those after it do not.
  // Afterwards max_ is a root, and the callers set min_ from it.
  void restore_model(std::uint32_t c1) {
    text_ = align_;
    std::uint32_t c = max_;
    for (; c != c1 && !broken_; c = suffix(c)) {
      // Takes the just added last state away again, because its successor may point into the
      // discarded text.
      unsigned n = (ns(c) - 1) & 0xFF;
      set_ns(c, n);
      if (n == 0) {
        std::uint32_t s = stats(c);
        set_flags(c, (flags(c) & 0x10) + 0x08 * (symbol(s) >= 0x40));
        store(one_state(c), load(s));
        special_free_unit(s);
        set_freq(one_state(c), (freq(one_state(c)) + 11) >> 3);
      } else {
        refresh(c, (n + 3) >> 1, 0);
      }
    }
    for (; c != min_ && !broken_; c = suffix(c)) {
      if (ns(c) == 0) {
        unsigned f = freq(one_state(c));
        set_freq(one_state(c), f - (f >> 1));
      } else {
        unsigned s = (summ(c) + 4) & 0xFFFF;
        set_summ(c, s);
        if (s > 128 + 4 * ns(c)) refresh(c, (ns(c) + 2) >> 1, 1);
      }
    }
    // With little memory in use, pruning would gain little, so the model restarts. Otherwise it
    // prunes from the root until at most three quarters of the arena is used.
    if (restore_ == kRestart || used_memory() < (size_ >> 1)) {
      restart();
    } else {
      while (suffix(max_) && !broken_) max_ = suffix(max_);
      do {
        cut_off(max_, 0);
        expand_text_area();
      } while (!broken_ && used_memory() > 3 * (size_ >> 2));
      glue_count_ = 0;
      order_fall_ = max_order_;
    }
  }

  // Turns text pointers into real contexts. It walks up the suffixes, collecting states whose
  // successor is the same text position, until one leads to an existing context. It then adds a
  // single-state context for each collected state, each with the previous one as suffix. Returns
  // the last one made, or 0 on failure. s1 is the state the caller has already found in the first
  // suffix; skip leaves found_ out, as the caller links it itself.
  std::uint32_t create_successors(bool skip, std::uint32_t s1, std::uint32_t c) {
    const std::uint32_t up_branch = successor(found_);
    std::array<std::uint32_t, kMaxOrder + 1> ps{};
    unsigned num_ps = 0;
    if (!skip) ps[num_ps++] = found_;
    const unsigned found_sym = symbol(found_);
    while (suffix(c)) {
      if (broken_) return 0;
      c = suffix(c);
      std::uint32_t s;
      if (s1) {
        s = s1;
        s1 = 0;
      } else if (ns(c) != 0) {
        s = find_state(stats(c), ns(c), found_sym);
        if (!s) return 0;
        if (freq(s) < kMaxFreq - 9) {
          set_freq(s, freq(s) + 1);
          set_summ(c, summ(c) + 1);
        }
      } else {
        s = one_state(c);
        set_freq(s, freq(s) + ((ns(suffix(c)) == 0 && freq(s) < 24) ? 1 : 0));
      }
      std::uint32_t succ = successor(s);
      if (succ != up_branch) {
        c = succ;
        if (num_ps == 0) return c;
        break;
      }
      if (num_ps >= ps.size()) {
        broken_ = true;
        return 0;
      }
      ps[num_ps++] = s;
    }
    StateVal up;
    // The text byte at the pointer is the symbol that followed last time, so it becomes the new
    // contexts' one state. Its successor is the next text position.
    up.symbol = u8(up_branch);
    up.successor = up_branch + 1;
    const unsigned fl = 0x10 * (found_sym >= 0x40) + 0x08 * (up.symbol >= 0x40);
    if (ns(c) == 0) {
      up.freq = static_cast<std::uint8_t>(freq(one_state(c)));
    } else {
      std::uint32_t s = find_state(stats(c), ns(c), up.symbol);
      if (!s) return 0;
      std::uint32_t cf = freq(s) - 1;
      std::uint32_t s0 = summ(c) - ns(c) - cf;
      if (2 * cf > s0 && s0 == 0) {
        broken_ = true;
        return 0;
      }
      // Estimates the first frequency from the parent context. Frequency 3 with total 14 and ns 4
      // gives cf = 2 and s0 = 8; 2 * cf is within s0 and 5 * cf is above it, so the result is 2.
      up.freq = static_cast<std::uint8_t>(1 + ((2 * cf <= s0) ? (5 * cf > s0) : ((cf + 2 * s0 - 3) / s0)));
    }
    while (num_ps != 0) {
      std::uint32_t c1;
      // Contexts come from the top of the gap and state blocks from the bottom, so the two grow
      // towards each other.
      if (hi_unit_ != lo_unit_) {
        hi_unit_ -= kUnit;
        c1 = hi_unit_;
      } else if (free_list_[0] != 0) {
        c1 = remove_node(0);
      } else {
        c1 = alloc_units_rare(0);
        if (!c1) return 0;
      }
      set_ns(c1, 0);
      set_flags(c1, fl);
      store(one_state(c1), up);
      set_suffix(c1, c);
      set_successor(ps[--num_ps], c1);
      c = c1;
    }
    return c;
  }

  // Handles a found state without a successor. It points that state and those in the suffixes at
  // the current text position until it meets one with a successor, raising order_fall_ for each
  // step. If that successor is still text, create_successors() makes contexts for it. Returns the
  // context to continue from, the root if no suffix had one, or 0 on failure.
  std::uint32_t reduce_order(std::uint32_t s1, std::uint32_t c) {
    std::uint32_t s = 0;
    const std::uint32_t c1 = c;
    const std::uint32_t up_branch = text_;
    const unsigned found_sym = symbol(found_);
    set_successor(found_, up_branch);
    ++order_fall_;
    for (;;) {
      if (broken_) return 0;
      if (s1) {
        c = suffix(c);
        s = s1;
        s1 = 0;
      } else {
        if (!suffix(c)) return c;
        c = suffix(c);
        if (ns(c)) {
          s = find_state(stats(c), ns(c), found_sym);
          if (!s) return 0;
          if (freq(s) < kMaxFreq - 9) {
            set_freq(s, freq(s) + 2);
            set_summ(c, summ(c) + 2);
          }
        } else {
          s = one_state(c);
          set_freq(s, freq(s) + (freq(s) < 32));
        }
      }
      if (successor(s)) break;
      set_successor(s, up_branch);
      ++order_fall_;
    }
    // Text offsets are at most text_ and contexts lie above it, so this test tells the two apart.
    // found_ is swapped for the call because create_successors() starts from it.
    if (successor(s) <= up_branch) {
      std::uint32_t keep = found_;
      found_ = s;
      std::uint32_t succ = create_successors(false, 0, c);
      set_successor(s, succ);
      found_ = keep;
    }
    if (order_fall_ == 1 && c1 == max_) {
      // Only one order was lost, so the state can link straight to the context and the text byte
      // just written is given back.
      set_successor(found_, successor(s));
      --text_;
    }
    return successor(s);
  }

  // Learns from the symbol just decoded: raises it in the next shorter context, finds or makes the
  // context that follows it, then adds the symbol to each longer context that escaped. When memory
  // fails at any step it hands over to restore_model().
  void update_model() {
    std::uint32_t f_successor = successor(found_);
    const unsigned f_freq = freq(found_);
    const unsigned f_symbol = symbol(found_);
    std::uint32_t s = 0;

    if (f_freq < kMaxFreq / 4 && suffix(min_) != 0) {
      std::uint32_t c = suffix(min_);
      if (ns(c) == 0) {
        s = one_state(c);
        if (freq(s) < 32) set_freq(s, freq(s) + 1);
      } else {
        s = stats(c);
        if (symbol(s) != f_symbol) {
          s = find_state(s, ns(c), f_symbol);
          if (!s) return;
          // The first state was ruled out above, so s - 6 is still inside the block.
          if (freq(s) >= freq(s - 6)) {
            swap_states(s, s - 6);
            s -= 6;
          }
        }
        if (freq(s) < kMaxFreq - 9) {
          set_freq(s, freq(s) + 2);
          set_summ(c, summ(c) + 2);
        }
      }
    }

    std::uint32_t c = max_;
    // No order was lost, so no context lacks the symbol and no text byte is needed. Only the
    // missing successors are built.
    if (order_fall_ == 0 && f_successor) {
      std::uint32_t cs = create_successors(true, s, min_);
      if (cs == 0) {
        set_successor(found_, 0);
        restore_model(c);
      } else {
        set_successor(found_, cs);
        max_ = cs;
      }
      return;
    }

    set_u8(text_++, static_cast<std::uint8_t>(f_symbol));
    // The position after the stored byte, where the next symbol will be written. A state pointing
    // here can later read what followed it.
    std::uint32_t succ = text_;
    if (text_ >= units_start_) {
      restore_model(c);
      return;
    }
    if (!f_successor) {
      std::uint32_t cs = reduce_order(s, min_);
      if (cs == 0) {
        restore_model(c);
        return;
      }
      f_successor = cs;
    } else if (f_successor < units_start_) {
      std::uint32_t cs = create_successors(false, s, min_);
      if (cs == 0) {
        restore_model(c);
        return;
      }
      f_successor = cs;
    }
    // When the lost orders are made up, new states can link to the context itself. The text byte
    // is then not needed if some context still has to receive the symbol.
    if (--order_fall_ == 0) {
      succ = f_successor;
      text_ -= (max_ != min_);
    }

    const unsigned nsm = ns(min_);
    const unsigned s0 = summ(min_) - nsm - f_freq;
    const unsigned fl = 0x08 * (f_symbol >= 0x40);
    for (; c != min_; c = suffix(c)) {
      if (broken_) return;
      unsigned ns1 = ns(c);
      if (ns1 != 0) {
        // An odd ns1 means an even number of states, so the units are full. Four states fill 2
        // units and must move to a class of 3, but ten states fill 5 units, whose class already
        // holds 6, and stay.
        if (ns1 & 1) {
          unsigned old_nu = (ns1 + 1) >> 1;
          unsigned i = u2i(old_nu);
          if (i != u2i(old_nu + 1)) {
            std::uint32_t ptr = alloc_units(i + 1);
            if (!ptr) {
              restore_model(c);
              return;
            }
            std::uint32_t old_ptr = stats(c);
            copy_units(ptr, old_ptr, old_nu);
            insert_node(old_ptr, i);
            set_stats(c, ptr);
          }
        }
        set_summ(c, summ(c) + (3 * ns1 + 1 < nsm));
      } else {
        std::uint32_t s2 = alloc_units(0);
        if (!s2) {
          restore_model(c);
          return;
        }
        // The state is copied out first, since set_stats() and set_summ() overwrite the place
        // where it was stored.
        store(s2, load(one_state(c)));
        set_stats(c, s2);
        unsigned f2 = freq(s2);
        set_freq(s2, f2 < kMaxFreq / 4 - 1 ? f2 << 1 : kMaxFreq - 4);
        set_summ(c, freq(s2) + init_esc_ + (nsm > 2));
      }
      // Chooses the new state's frequency from its weight in min_. With f_freq 1, s0 20 and summ
      // 10, cf is 32 and sf is 30: 32 is under 180 and above 30, so the frequency is 2 and the
      // total grows by 4.
      std::uint32_t cf = 2 * f_freq * (summ(c) + 6);
      std::uint32_t sf = s0 + summ(c);
      if (cf < 6 * sf) {
        cf = 1 + (cf > sf) + (cf >= 4 * sf);
        set_summ(c, summ(c) + 4);
      } else {
        cf = 4 + (cf > 9 * sf) + (cf > 12 * sf) + (cf > 15 * sf);
        set_summ(c, summ(c) + cf);
      }
      std::uint32_t s2 = stats(c) + (ns1 + 1) * 6;
      store(s2, {static_cast<std::uint8_t>(f_symbol), static_cast<std::uint8_t>(cf), succ});
      set_flags(c, flags(c) | fl);
      // The count goes up last, after the new state is in place.
      set_ns(c, ns1 + 1);
    }
    max_ = min_ = f_successor;
  }

  // Halves a context's frequencies once one exceeds kMaxFreq. The found state moves to the front,
  // the others are sorted again as they are halved, and states that reach 0 are removed. found_
  // may move, so callers must not keep its old offset.
  void rescale() {
    const std::uint32_t st = stats(min_);
    std::uint32_t s = found_;
    {
      StateVal t = load(s);
      for (; s != st && !broken_; s -= 6) store(s, load(s - 6));
      store(s, t);
    }
    unsigned esc = summ(min_) - freq(s);
    set_freq(s, freq(s) + 4);
    // Rounds up when an order was lost, so a frequency of 1 survives. At full order it rounds down
    // and such a state is dropped.
    const unsigned adder = order_fall_ != 0;
    set_freq(s, (freq(s) + adder) >> 1);
    unsigned sum = freq(s);
    unsigned i = ns(min_);
    do {
      s += 6;
      esc -= freq(s);
      set_freq(s, (freq(s) + adder) >> 1);
      sum += freq(s);
      if (freq(s) > freq(s - 6)) {
        std::uint32_t s1 = s;
        StateVal t = load(s1);
        do store(s1, load(s1 - 6));
        while ((s1 -= 6) != st && t.freq > freq(s1 - 6) && !broken_);
        store(s1, t);
      }
    } while (--i);

    // The states are sorted, so zeros are at the end. Each one dropped adds 1 to the escape share.
    if (freq(s) == 0) {
      const unsigned num_stats = ns(min_);
      do ++i;
      while (freq(s -= 6) == 0 && !broken_);
      esc += i;
      set_ns(min_, ns(min_) - i);
      if (ns(min_) == 0) {
        StateVal t = load(st);
        if (esc == 0) {
          broken_ = true;
          return;
        }
        // Frequency for the lone survivor, capped at 41: frequency 62 with esc 10 gives (124 + 9)
        // / 10 = 13.
        unsigned f = (2 * t.freq + esc - 1) / esc;
        t.freq = static_cast<std::uint8_t>(f > kMaxFreq / 3 ? kMaxFreq / 3 : f);
        insert_node(st, u2i((num_stats + 2) >> 1));
        set_flags(min_, (flags(min_) & 0x10) + 0x08 * (t.symbol >= 0x40));
        found_ = one_state(min_);
        store(found_, t);
        return;
      }
      unsigned n0 = (num_stats + 2) >> 1;
      unsigned n1 = (ns(min_) + 2) >> 1;
      if (n0 != n1) set_stats(min_, shrink_units(st, n0, n1));
      unsigned fl = flags(min_) & ~0x08u;
      s = stats(min_);
      fl |= 0x08 * (symbol(s) >= 0x40);
      i = ns(min_);
      do {
        s += 6;
        fl |= 0x08 * (symbol(s) >= 0x40);
      } while (--i);
      set_flags(min_, fl);
    }
    // Keeps half of the escape share, rounded up: 7 becomes 4.
    set_summ(min_, sum + esc - (esc >> 1));
    set_flags(min_, flags(min_) | 0x04);
    found_ = stats(min_);
  }

  // Picks the escape estimate for a context with some symbols masked. The row follows the number
  // of states; the column combines two comparisons in bits 0 and 1 with the flags above them. A
  // fresh entry of 56 with shift 3 gives 7 and drops to 49. The root has no shorter context to
  // compare with and uses a fixed 1.
  See* make_esc_freq(unsigned masked, std::uint32_t& esc) {
    const unsigned n = ns(min_);
    if (n != 0xFF) {
      unsigned row = ns2indx_[n + 2] - 3u;
      unsigned col = (summ(min_) > 11 * (n + 1)) + 2 * (2 * n < ns(suffix(min_)) + masked) + flags(min_);
      if (row >= 24 || col >= 32) {
        broken_ = true;
        esc = 1;
        return &dummy_see_;
      }
      See* see = &see_[row][col];
      unsigned r = see->summ >> see->shift;
      see->summ = static_cast<std::uint16_t>(see->summ - r);
      esc = r + (r == 0);
      return see;
    }
    esc = 1;
    return &dummy_see_;
  }

  // The quick path: at full order with an existing context as successor, nothing new has to be
  // learned. Otherwise update_model() sets max_.
  void next_context() {
    std::uint32_t c = successor(found_);
    if (order_fall_ == 0 && c >= units_start_) {
      min_ = max_ = c;
    } else {
      update_model();
      min_ = max_;
    }
  }

  // For a state that is not the first. Moving it one place forward keeps the list nearly sorted.
  // The limit is checked only after a swap, since otherwise the state is no higher than the one
  // before it.
  void update1(std::uint32_t s) {
    set_freq(s, freq(s) + 4);
    set_summ(min_, summ(min_) + 4);
    if (freq(s) > freq(s - 6)) {
      swap_states(s, s - 6);
      found_ = s -= 6;
      if (freq(s) > kMaxFreq) rescale();
    }
    next_context();
  }

  void update1_0() {
    // Judged before the increments, and true if the first symbol held at least half of the total.
    // It feeds the next single-state prediction.
    prev_success_ = (2 * freq(found_) >= summ(min_));
    run_length_ += static_cast<std::int32_t>(prev_success_);
    set_summ(min_, summ(min_) + 4);
    set_freq(found_, freq(found_) + 4);
    if (freq(found_) > kMaxFreq) rescale();
    next_context();
  }

  void update_bin() {
    // The cap of 196 keeps the row index at 24, the last one in bin_summ_.
    set_freq(found_, freq(found_) + (freq(found_) < 196));
    prev_success_ = 1;
    ++run_length_;
    next_context();
  }

  // Follows an escape, so order_fall_ is not 0 and the longer contexts must learn the symbol:
  // update_model() runs without the quick path.
  void update2() {
    set_summ(min_, summ(min_) + 4);
    set_freq(found_, freq(found_) + 4);
    if (freq(found_) > kMaxFreq) rescale();
    run_length_ = init_rl_;
    update_model();
    min_ = max_;
  }

  static unsigned mean(unsigned prob) { return (prob + (1u << (kPeriodBits - 2))) >> kPeriodBits; }

  // ---- range decoder -----------------------------------------------------------------
  std::uint32_t threshold(std::uint32_t total) {
    if (total == 0) {
      broken_ = true;
      return 0;
    }
    // Leaves range_ as the width of one count. decode() must follow with a start and size out of
    // the same total.
    range_ /= total;
    if (range_ == 0) {
      broken_ = true;
      return 0;
    }
    return code_ / range_;
  }

  template <typename Next>
  void decode(Next& next, std::uint32_t start, std::uint32_t size) {
    start *= range_;
    low_ += start;
    code_ -= start;
    range_ *= size;
    normalize(next);
  }
  template <typename Next>
  void normalize(Next& next) {
    // Moves out bytes while the top byte of low_ and low_ + range_ agree. If they differ but
    // range_ is below kBot, it is cut at the next 32 KiB boundary: low_ 0x12FFF000 with range_
    // 0x2000 shrinks to 0x1000. The boundary lies inside the range, so the result is not 0.
    for (;;) {
      if ((low_ ^ (low_ + range_)) >= kTop) {
        if (range_ >= kBot) break;
        range_ = (0 - low_) & (kBot - 1);
      }
      code_ = (code_ << 8) | next();
      range_ <<= 8;
      low_ <<= 8;
    }
  }

 public:
  bool broken() const { return broken_; }

 private:
  std::uint8_t* mem_ = nullptr;
  std::uint64_t total_ = 0;
  std::uint32_t size_ = 0;
  std::uint32_t align_ = 0;
  bool broken_ = false;

  // Offsets of the context used for the next symbol, of the longest context matching the history,
  // and of the last symbol's state. min_ falls behind max_ during escapes and catches up after the
  // update.
  std::uint32_t min_ = 0, max_ = 0, found_ = 0;
  // order_fall_ counts the orders lost below the maximum; 0 means the model works at full order.
  unsigned order_fall_ = 0, init_esc_ = 0, prev_success_ = 0, max_order_ = 0, restore_ = 0;
  std::int32_t run_length_ = 0, init_rl_ = 0;
  std::uint32_t glue_count_ = 0;
  // The arena from low to high: text ends at text_, units begin at units_start_, and unused units
  // lie from lo_unit_ to hi_unit_.
  std::uint32_t lo_unit_ = 0, hi_unit_ = 0, text_ = 0, units_start_ = 0;
  std::uint32_t range_ = 0, code_ = 0, low_ = 0;

  std::array<std::uint8_t, kNumIndexes> indx2units_{};
  std::array<std::uint8_t, 128> units2indx_{};
  std::array<std::uint32_t, kNumIndexes> free_list_{};
  std::array<std::uint32_t, kNumIndexes> stamps_{};
  std::array<std::uint8_t, 256> ns2bsindx_{};
  std::array<std::uint8_t, 260> ns2indx_{};
  See dummy_see_;
  See see_[24][32];
  std::uint16_t bin_summ_[25][64] = {};
};

class PpmdDecoder final : public Decoder {
 public:
  PpmdDecoder(Input in, std::uint64_t size) : in_(std::move(in)), size_(size) {}

  std::expected<void, Error> init(std::uint32_t max_memory) {
    std::byte hdr[2];
    for (auto& b : hdr) {
      auto c = in_.byte();
      if (!c) return std::unexpected(c.error());
      if (*c < 0) return std::unexpected(truncated_data());
      b = static_cast<std::byte>(*c);
    }
    const unsigned v = le16(hdr);
    // Header bytes F5 10 give v = 0x10F5: order 6, 0x0F + 1 = 16 MiB and restoration method 1.
    const unsigned order = (v & 0x0F) + 1;
    const std::uint32_t mem = (((v >> 4) & 0xFF) + 1) << 20;
    const unsigned restore = v >> 12;
    if (order < kMinOrder) return std::unexpected(corrupt(fmt::format("bad PPMd order {}", order)));
    if (restore > kCutOff)
      return std::unexpected(corrupt(fmt::format("unsupported PPMd restoration method {}", restore)));
    if (mem > max_memory)
      return std::unexpected(
          Error(ErrorKind::LimitExceeded, fmt::format("PPMd model of {} MiB exceeds the limit", mem >> 20)));
    if (!model_.allocate(mem))
      return std::unexpected(Error(ErrorKind::LimitExceeded, "cannot allocate the PPMd model"));
    auto next = [this] { return next_byte(); };
    // A failed read supplies zeros, so code_ cannot be all ones and the read error is reported by
    // the next check.
    if (!model_.start_decoder(next)) return std::unexpected(corrupt("bad PPMd range coder start"));
    if (io_error_) return std::unexpected(*io_error_);
    model_.init(order, restore);
    return {};
  }

  std::expected<std::size_t, Error> decode(std::span<std::byte> out) override {
    if (ended_) return 0;
    auto next = [this] { return next_byte(); };
    std::size_t n = 0;
    while (n < out.size()) {
      // The ZIP form carries no end mark: the declared size ends the stream.
      if (produced_ == size_) {
        ended_ = true;
        break;
      }
      int sym = model_.decode_symbol(next);
      // Tested before the symbol, because after a read error the symbol was decoded from made-up
      // zeros.
      if (io_error_) return std::unexpected(*io_error_);
      if (sym < 0) {
        if (sym == -1 && !model_.broken()) {
          ended_ = true;
          break;
        }
        // The range decoder holds four bytes ahead of the symbol, so up to four missing bytes are
        // tolerated at the end. Beyond that the fault is reported as truncation, not corruption.
        return overrun_ > 4 ? std::unexpected(truncated_data()) : std::unexpected(corrupt("invalid PPMd data"));
      }
      out[n++] = static_cast<std::byte>(sym);
      ++produced_;
    }
    if (overrun_ > 4) return std::unexpected(truncated_data());
    return n;
  }

 private:
  // Never fails towards the model: read errors are stored in io_error_ and bytes past the end are
  // counted in overrun_, with 0 returned in both cases. decode() must therefore look at both.
  std::uint32_t next_byte() {
    if (in_.has_buffered()) [[likely]]
      return in_.take();
    auto c = in_.byte();
    if (!c) {
      if (!io_error_) io_error_ = c.error();
      return 0;
    }
    if (*c < 0) {
      ++overrun_;
      return 0;
    }
    return static_cast<std::uint32_t>(*c);
  }

  Input in_;
  std::uint64_t size_;
  std::uint64_t produced_ = 0;
  std::uint64_t overrun_ = 0;
  std::optional<Error> io_error_;
  bool ended_ = false;
  Model model_;
};

}  // namespace

std::expected<std::unique_ptr<Decoder>, Error> make_ppmd_decoder(Input input, std::uint64_t uncompressed_size,
                                                                 std::uint32_t max_memory) {
  auto d = std::make_unique<PpmdDecoder>(std::move(input), uncompressed_size);
  // The header is read here, so a bad order, method or memory size fails before a decoder is
  // handed out.
  if (auto r = d->init(max_memory); !r) return std::unexpected(r.error());
  return d;
}

}  // namespace ziparchive::detail
