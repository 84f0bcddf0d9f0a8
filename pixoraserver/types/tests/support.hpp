#pragma once
// Runs a reader over one document as text input and as stream input cut into
// small chunks, checks that both give the same outcome and returns it.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>

#include <json/json.hpp>

namespace pixoraserver_types::testing {

// Reads a whole document of T (T::deserialize, then only whitespace).
template <class T>
json::Result<T> read_doc(std::string_view text) {
    auto run = [](json::Reader& r) -> json::Result<T> {
        auto v = T::deserialize(r);
        if (!v) return v;
        if (auto st = r.finish(); !st) return std::unexpected(st.error());
        return v;
    };
    json::Reader tr(text);
    auto expected = run(tr);
    for (std::size_t step : {std::size_t{1}, std::size_t{3}, std::size_t{64}}) {
        json::TextSource src(text, step);
        json::Reader sr(src, step);
        auto got = run(sr);
        EXPECT_EQ(got, expected) << "stream input (chunks of " << step << ") differs on: " << text;
    }
    return expected;
}

template <class T>
std::string outcome(const json::Result<T>& r) {
    return r ? std::string("ok") : r.error().message();
}

template <class T>
std::string read_outcome(std::string_view text) {
    return outcome(read_doc<T>(text));
}

// The text without whitespace outside strings.
inline std::string strip_ws(std::string_view s) {
    std::string out;
    bool in_string = false;
    bool escaped = false;
    for (char c : s) {
        if (in_string) {
            out.push_back(c);
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
            continue;
        }
        if (c == '"') in_string = true;
        if (c == ' ' || c == '\n' || c == '\t' || c == '\r') continue;
        out.push_back(c);
    }
    return out;
}

}  // namespace pixoraserver_types::testing
