#pragma once
// Shared between the sources of loglib; not installed.

#include <atomic>
#include <string>
#include <string_view>

#include "loglib/log.hpp"
#include "loglib/writer.hpp"

namespace loglib {

// The global line channel and whether it was shut down. Senders check the flag
// without taking the channel's lock.
struct LineSink {
    common::ChannelPtr<WriterMessage> channel = common::make_channel<WriterMessage>();
    std::atomic<bool> closed{false};
    void close() {
        closed.store(true, std::memory_order_release);
        channel->close();
    }
};

// The process-wide sink once init has filled it, else nullptr.
LineSink* global_sink();

namespace detail {
bool is_unicode_space(int c);
std::string_view trim_unicode_space(std::string_view s);
void write_all_fd(int fd, std::string_view data);
// emit_line against a given sink (nullptr: standard error) and error descriptor.
void emit_line_to(LineSink* sink, std::string_view line, int err_fd);
}  // namespace detail

Value build_payload(Field* fields, std::size_t count);

}  // namespace loglib
