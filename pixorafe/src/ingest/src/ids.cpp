/*
 * Builds a random version 4 UUID as 36 lowercase characters, drawing on std::random_device when
 * RAND_bytes fails.
 */
#include "pixorafe/ingest/ids.hpp"

#include <openssl/rand.h>

#include <random>

namespace pixorafe::ingest {

std::string new_uuid_v4() {
    unsigned char b[16];
    if (RAND_bytes(b, sizeof b) != 1) {
        std::random_device rd;
        for (auto& c : b) c = static_cast<unsigned char>(rd());
    }
    // Fixes the version digit at 4 and the variant digit at 8, 9, a or b: 0xFF becomes 0x4F here
    // and 0xBF in b[8].
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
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

}  // namespace pixorafe::ingest
