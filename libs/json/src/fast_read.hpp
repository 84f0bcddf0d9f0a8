#pragma once
// The quick way of read_value for text input (see fast_read.cpp).

#include <optional>

#include "json/reader.hpp"

namespace json {

struct Reader::FastRead {
    // Reads the value at the reader's position (its colon already taken)
    // and moves the reader past it; or, at anything it does not take on
    // (every error among those), returns nullopt with the reader untouched,
    // so that the ordinary reader reads the value and reports what it finds.
    static std::optional<Value> value(Reader& r, ObjectKeys keys);
};

}  // namespace json
