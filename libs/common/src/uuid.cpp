/*
 * Makes random version 4 UUIDs as lowercase text: sixteen bytes come from the kernel, then a
 * separate function, which also accepts fixed bytes, stamps and formats them.
 */
#include "common/uuid.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>

namespace common {

std::string uuid_v4_from_bytes(std::array<std::uint8_t, 16> b) {
    // The high nibble becomes the version, so 0xAB turns into 0x4B.
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
    // The top two bits become binary 10, so 0xFF turns into 0xBF.
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string s;
    s.reserve(36);
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
        s.push_back(kDigits[b[i] >> 4]);
        s.push_back(kDigits[b[i] & 15]);
    }
    return s;
}

std::string new_uuid_v4() {
    std::array<std::uint8_t, 16> b{};
    std::size_t got = 0;
    while (got < b.size()) {
        // getrandom may fill less than asked, so each call continues after the bytes already
        // there.
        const ssize_t n = getrandom(b.data() + got, b.size() - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            // The kernel's random source is gone: an id that might repeat is worse than stopping.
            std::abort();
        }
        got += static_cast<std::size_t>(n);
    }
    return uuid_v4_from_bytes(b);
}

}  // namespace common
