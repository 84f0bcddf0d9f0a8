#pragma once
// Helpers that run one document through text input and through stream input
// cut into chunks of several sizes, so every test checks that they agree.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "json/reader.hpp"

namespace json::testing {

// Runs `fn` on a reader over `text` as text input and as stream input with
// several chunk sizes; returns the text input's outcome after checking that
// every stream outcome equals it.
template <class Fn>
auto both_inputs(std::string_view text, Fn fn) -> decltype(fn(std::declval<Reader&>())) {
    Reader tr(text);
    auto expected = fn(tr);
    for (std::size_t step : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7}, std::size_t{4096}}) {
        TextSource src(text, step);
        Reader sr(src, step == 4096 ? Reader::kDefaultChunk : step);
        auto got = fn(sr);
        EXPECT_EQ(got, expected) << "stream input with chunks of " << step << " differs on: " << text;
    }
    return expected;
}

// The message of a failed result, or "ok".
template <class T>
std::string outcome(const Result<T>& r) {
    return r ? std::string("ok") : r.error().message();
}

}  // namespace json::testing
