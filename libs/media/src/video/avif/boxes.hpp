#pragma once
// ISO base media boxes held in memory: shared by the AVIF still reader and the MP4 video reader.

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>

namespace media::video::boxes {

using Bytes = std::span<const std::uint8_t>;

inline std::uint32_t be32(const std::uint8_t* p) {
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}
inline std::uint64_t be64(const std::uint8_t* p) { return (std::uint64_t(be32(p)) << 32) | be32(p + 4); }
inline std::uint16_t be16(const std::uint8_t* p) { return std::uint16_t((p[0] << 8) | p[1]); }

inline bool type_is(const std::uint8_t* p, const char (&t)[5]) { return std::memcmp(p, t, 4) == 0; }

// The first box of the given type in a list of 32-bit-sized boxes. A size below 8 (0 and 1
// included) or a box running past the list ends the scan.
inline std::optional<Bytes> find_box(Bytes list, const char (&type)[5]) {
    std::size_t off = 0;
    while (list.size() - off >= 8) {
        const std::uint32_t size = be32(list.data() + off);
        if (size < 8 || size > list.size() - off) return std::nullopt;
        if (type_is(list.data() + off + 4, type)) return list.subspan(off, size);
        off += size;
    }
    return std::nullopt;
}

// One box of a list in its full form: 64-bit sizes (size 1) and boxes running to the end (size 0).
struct Box {
    const std::uint8_t* type = nullptr;
    Bytes content;
};

// Walks the boxes of a list; a malformed box stops the walk and sets failed.
class BoxWalker {
public:
    explicit BoxWalker(Bytes list) : list_(list) {}
    std::optional<Box> next() {
        // Fewer than 8 bytes after the last box are padding, not a box.
        if (failed_ || list_.size() - off_ < 8) return std::nullopt;
        const std::uint8_t* p = list_.data() + off_;
        std::uint64_t size = be32(p);
        std::size_t header = 8;
        const std::size_t left = list_.size() - off_;
        if (size == 1) {
            if (left < 16) return fail();
            size = be64(p + 8);
            header = 16;
        } else if (size == 0) {
            size = left;
        }
        if (size < header || size > left) return fail();
        Box b{p + 4, list_.subspan(off_ + header, std::size_t(size) - header)};
        off_ += std::size_t(size);
        return b;
    }
    bool failed() const { return failed_; }

private:
    std::optional<Box> fail() {
        failed_ = true;
        return std::nullopt;
    }
    Bytes list_;
    std::size_t off_ = 0;
    bool failed_ = false;
};

}  // namespace media::video::boxes
