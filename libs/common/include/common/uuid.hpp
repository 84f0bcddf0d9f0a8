#pragma once
// Random version 4 UUIDs: request ids, row ids, idempotency keys.
#include <array>
#include <cstdint>
#include <string>

namespace common {

// 16 bytes from the system's random source (getrandom) with the version (4)
// and variant (10xx) bits set, as the 36-character lower-case 8-4-4-4-12 text.
std::string new_uuid_v4();

// The text form of 16 given bytes, version and variant bits set as above.
std::string uuid_v4_from_bytes(std::array<std::uint8_t, 16> bytes);

}  // namespace common
