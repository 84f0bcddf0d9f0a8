#pragma once
// Reuse of keyed subtrees across frames: a node laid out at the same size (and terminal flag) is
// copied and moved instead of laid out again. Subtrees holding a Scroll never hit, since their
// layout depends on scroll offsets from outside the tree.

#include <ui/layout/layout.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <type_traits>
#include <unordered_map>
#include <vector>

namespace ui::layout {

class LayoutMemo {
   public:
    static constexpr std::size_t kCapacity = 512;

    // One node of a stored layout. Nodes are kept breadth first, so each node's children are
    // contiguous and follow the lists of the nodes before it: a hit copies them in one pass into
    // one block. Plain fields without initialisers, so that a list grows without writing the
    // nodes a store then writes at once.
    struct FlatNode {
        float x, y, w, h;
        float content_w, content_h;
        std::uint32_t children;
    };
    static_assert(std::is_trivially_default_constructible_v<FlatNode>);
    // The nodes of one entry: storage kept across stores of the slot, grown without writes.
    class FlatList {
       public:
        std::size_t size() const noexcept { return size_; }
        bool empty() const noexcept { return size_ == 0; }
        const FlatNode* data() const noexcept { return data_.get(); }
        void clear() noexcept { size_ = 0; }
        // Room for n more nodes at the end, returned for writing.
        FlatNode* grow_by(std::size_t n) {
            if (size_ + n > cap_) enlarge(size_ + n);
            FlatNode* p = data_.get() + size_;
            size_ += n;
            return p;
        }

       private:
        void enlarge(std::size_t need);
        std::unique_ptr<FlatNode[]> data_;
        std::size_t size_ = 0, cap_ = 0;
    };
    struct Entry {
        std::uint64_t key = 0;
        FlatList nodes;  // at origin (0, 0); empty in a placeholder
        float w = 0, h = 0;
        bool terminal = false;
        std::uint64_t last_use = 0;
    };

    std::optional<LayoutNode> lookup(std::uint64_t key, const Rect& r, bool terminal);
    // The same, giving the root's rectangle and content size alone (no children): for a subtree
    // whose children are not made yet, which the lowered-subtree cache may well serve whole.
    std::optional<LayoutNode> lookup_root(std::uint64_t key, const Rect& r, bool terminal);
    void store(std::uint64_t key, const Rect& r, bool terminal, const LayoutNode& node, bool contains_scroll);
    // The key's entry, created as a placeholder when absent; evicts the least recently used at capacity.
    Entry& insert(std::uint64_t key);

    // The set marks are always the oldest open ones (setting marks all open ones, and later
    // pushes are unset), so two counters stand for the stack of flags.
    void push_mark() noexcept { ++open_marks_; }
    bool pop_mark() noexcept {
        if (open_marks_ == 0) return false;
        const bool m = open_marks_ <= set_marks_;
        --open_marks_;
        set_marks_ = std::min(set_marks_, open_marks_);
        return m;
    }
    void set_all_marks() noexcept { set_marks_ = open_marks_; }

    void clear() {
        entries_.clear();
        index_.clear();
        prev_.clear();
        next_.clear();
        oldest_ = newest_ = kNone;
        stamps_trusted_ = true;
        absent_known_ = false;
        measures_.clear();
    }

    // Sizes for a width of keyed subtrees (the key names what the subtree looks like, as for
    // layouts): the last width measured per key. Bounded by dropping them all when full.
    const Size* find_measure(std::uint64_t key, float width) const {
        const auto it = measures_.find(key);
        return it != measures_.end() && it->second.width == width ? &it->second.size : nullptr;
    }
    void store_measure(std::uint64_t key, float width, Size size) {
        if (measures_.size() >= kMeasureCapacity && !measures_.contains(key)) measures_.clear();
        measures_.insert_or_assign(key, Measured{width, size});
    }
    static constexpr std::size_t kMeasureCapacity = 8 * kCapacity;
    std::size_t size() const noexcept { return entries_.size(); }
    bool contains(std::uint64_t key) const { return index_.find(key) != kNone; }
    std::uint64_t hits() const noexcept { return hits_; }

   private:
    static constexpr std::uint32_t kNone = ~std::uint32_t{0};
    static void copy_out(LayoutNode& dst, const FlatList& nodes, float dx, float dy);
    std::optional<LayoutNode> find(std::uint64_t key, const Rect& r, bool terminal, bool root_only);
    void flatten(FlatList& out, const LayoutNode& root, float dx, float dy);
    std::vector<const LayoutNode*> queue_;  // flatten's nodes whose children are still to write
    Entry& insert_entry(std::uint64_t key);
    void unlink(std::uint32_t i) noexcept;
    void link_newest(std::uint32_t i) noexcept;
    void to_newest(std::uint32_t i) noexcept;
    void relink();

    std::size_t open_marks_ = 0, set_marks_ = 0;
    // Slots from least to most recently used, as links beside the entries.
    std::vector<std::uint32_t> prev_, next_;
    std::uint32_t oldest_ = kNone, newest_ = kNone;
    bool stamps_trusted_ = true;  // false once a caller held an entry it may have restamped
    std::vector<Entry> entries_;  // an evicted entry's slot goes to the next newcomer

    // Key → entry slot, open-addressed with linear probing in a fixed table of four times the
    // capacity (short runs: an eviction's erase and the newcomer's probe stay near one slot): a
    // lookup is a multiply and a probe or two in one array, where a node map costs a
    // division and a pointer chase per key, and most keys looked up are absent.
    class KeyIndex {
       public:
        static constexpr std::size_t kSlots = 4 * kCapacity;
        static_assert((kSlots & (kSlots - 1)) == 0);
        std::uint32_t find(std::uint64_t key) const noexcept {
            for (std::size_t i = home(key);; i = (i + 1) & (kSlots - 1)) {
                const Slot& s = slots_[i];
                if (s.entry == kNone) return kNone;
                if (s.key == key) return s.entry;
            }
        }
        void insert(std::uint64_t key, std::uint32_t entry) noexcept {
            std::size_t i = home(key);
            while (slots_[i].entry != kNone) i = (i + 1) & (kSlots - 1);
            slots_[i] = Slot{key, entry};
        }
        void erase(std::uint64_t key) noexcept {
            std::size_t i = home(key);
            while (slots_[i].entry != kNone && slots_[i].key != key) i = (i + 1) & (kSlots - 1);
            if (slots_[i].entry == kNone) return;
            // Backward shift: later members of the run move into the hole unless that would put
            // them before their home slot, so every probe still stops only at a true gap.
            for (std::size_t j = (i + 1) & (kSlots - 1);; j = (j + 1) & (kSlots - 1)) {
                if (slots_[j].entry == kNone) break;
                const std::size_t h = home(slots_[j].key);
                if (((j - h) & (kSlots - 1)) >= ((j - i) & (kSlots - 1))) {
                    slots_[i] = slots_[j];
                    i = j;
                }
            }
            slots_[i] = Slot{};
        }
        void clear() noexcept { slots_.assign(kSlots, Slot{}); }
        KeyIndex() { clear(); }

       private:
        struct Slot {
            std::uint64_t key = 0;
            std::uint32_t entry = kNone;
        };
        static std::size_t home(std::uint64_t key) noexcept {
            return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> 53) & (kSlots - 1);
        }
        std::vector<Slot> slots_;
    };
    static_assert(KeyIndex::kSlots == std::size_t{1} << 11);
    KeyIndex index_;
    // The key a lookup last found absent, while the index is unchanged since: the store of its
    // layout that follows need not search for it again.
    std::uint64_t absent_key_ = 0;
    bool absent_known_ = false;
    struct Measured {
        float width = 0;
        Size size;
    };
    std::unordered_map<std::uint64_t, Measured> measures_;
    std::uint64_t tick_ = 0;
    std::uint64_t hits_ = 0;
};

void translate_node(LayoutNode& n, float dx, float dy);

}  // namespace ui::layout
