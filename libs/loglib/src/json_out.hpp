#pragma once
// The buffer every line is formatted into: plain pointer writes with one
// capacity check each, reused per thread so that formatting a line allocates
// nothing until the finished line is copied out at its exact size.

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "loglib/value.hpp"

namespace loglib::detail {

class JsonOut {
public:
    JsonOut() { buf_.resize(512); }

    void clear() { len_ = 0; }
    std::size_t size() const { return len_; }
    const char* data() const { return buf_.data(); }
    std::string_view view() const { return {buf_.data(), len_}; }
    // The finished text in a string of its own, reusing a line buffer that
    // the writer gave back when there is one.
    std::string str() const;

    [[gnu::always_inline]] void put(char c) {
        if (len_ == buf_.size()) grow(1);
        buf_[len_++] = c;
    }
    [[gnu::always_inline]] void put(std::string_view s) {
        if (s.size() > buf_.size() - len_) grow(s.size());
        std::memcpy(buf_.data() + len_, s.data(), s.size());
        len_ += s.size();
    }
    // Room for n more bytes; returns where they go. Commit with advance().
    [[gnu::always_inline]] char* reserve(std::size_t n) {
        if (n > buf_.size() - len_) grow(n);
        return buf_.data() + len_;
    }
    void advance(std::size_t n) { len_ += n; }

private:
    [[gnu::noinline]] void grow(std::size_t more) {
        std::size_t want = buf_.size() * 2;
        if (want < len_ + more) want = len_ + more;
        buf_.resize(want);
    }

    std::string buf_;  // its size is the capacity; len_ bytes are in use
    std::size_t len_ = 0;
};

// Line strings travel to the writer and would be freed there, one by one, in
// the allocator of the thread that made them: the writer hands them back in
// batches instead, and formatting threads take them a few at a time.
std::string take_line_string();
void give_back_line_strings(std::vector<std::string>& strings);

// The same for batch buffers (LineBatch): the calling thread's spare buffer for
// its next batch (nullptr once the thread's state is gone, at its exit), a
// buffer of at least need bytes' capacity, and the writer's way to give spent
// ones back.
std::string* batch_spare();
std::string take_batch_buffer(std::size_t need);
void give_back_batch_buffers(std::vector<std::string>& buffers);

void put_json_string(JsonOut& out, std::string_view s);
void put_json_int(JsonOut& out, std::int64_t v);
void put_json_uint(JsonOut& out, std::uint64_t v);
void put_json_double(JsonOut& out, double d);
void put_json_float(JsonOut& out, float f);
bool put_json_value(JsonOut& out, const Value& v);

// The calling thread's line buffer, cleared. Held by a guard: a nested use
// (a custom value that logs while being written) gets a fresh buffer instead.
class LineBuffer {
public:
    LineBuffer();
    ~LineBuffer();
    LineBuffer(const LineBuffer&) = delete;
    LineBuffer& operator=(const LineBuffer&) = delete;
    JsonOut& out() { return *out_; }

private:
    JsonOut* out_;
    JsonOut* own_ = nullptr;
};

}  // namespace loglib::detail
