#pragma once
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "mcp/protocol.hpp"

namespace mcp::testing {

// A message value as the protocol readers get it: one member per key, sorted.
inline json::Value value(std::string_view text) {
    auto v = json::parse(text, json::ObjectKeys::SortedLastWins);
    EXPECT_TRUE(v) << text << ": " << (v ? "" : v.error().message());
    return v ? *v : json::Value();
}

template <class T>
std::string outcome(const protocol::Decoded<T>& d) {
    return d ? std::string("ok") : d.error();
}

// Runs a reader over a table of (text, outcome) cases.
template <class F>
void check_reader(F&& read, std::initializer_list<std::pair<std::string_view, std::string_view>> cases) {
    for (const auto& [text, want] : cases) EXPECT_EQ(outcome(read(value(text))), want) << text;
}

}  // namespace mcp::testing
