#pragma once
// The server's source of secrets: bytes from the operating system's generator through
// OpenSSL, behind a seam so that tests can count or replace draws.

#include <cstddef>
#include <span>
#include <string>

namespace pixoraserver::server {

class RandomSource {
public:
    virtual ~RandomSource() = default;
    // Fills the buffer; false when the generator failed.
    virtual bool fill(std::span<unsigned char> out) = 0;
};

// OpenSSL's RAND_bytes (seeded by the operating system).
class OsRandom final : public RandomSource {
public:
    bool fill(std::span<unsigned char> out) override;
    // The last OpenSSL error as text.
    static std::string last_error();
};

OsRandom& os_random();

}  // namespace pixoraserver::server
