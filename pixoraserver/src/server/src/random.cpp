/*
 * Fills byte spans from OpenSSL's generator and shares one source object across the process.
 */
#include "pixoraserver_server/random.hpp"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <climits>

namespace pixoraserver::server {

bool OsRandom::fill(std::span<unsigned char> out) {
    while (!out.empty()) {
        // RAND_bytes takes an int length, so a larger span is filled over several calls.
        const int n = out.size() > INT_MAX ? INT_MAX : static_cast<int>(out.size());
        if (RAND_bytes(out.data(), n) != 1) return false;
        out = out.subspan(static_cast<std::size_t>(n));
    }
    return true;
}

std::string OsRandom::last_error() {
    char buf[256];
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    return buf;
}

OsRandom& os_random() {
    static OsRandom r;
    return r;
}

}  // namespace pixoraserver::server
