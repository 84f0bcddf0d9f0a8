#pragma once
// For test programs: every log event down to debug goes to a private file of the process, which
// the tests read back (to check what was logged, and what never may be). Linking this in and
// using any of it sets the level to debug before main.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace loglib::testing {

// The whole log of this process so far.
std::string log_text();

// The lines logged after it was made.
class LogCapture {
public:
    LogCapture();
    std::vector<std::string> lines() const;
    // Lines whose "message" is exactly `message`.
    std::vector<std::string> with_message(std::string_view message) const;

private:
    std::size_t start_;
};

}  // namespace loglib::testing
