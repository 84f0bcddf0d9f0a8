#pragma once
// The writer thread "loglib-writer" and its log files, started only by
// loglib::init. Before that (and in every program that never calls it) lines go
// to standard error.
//
// Modes, chosen once from the configuration:
//  - single file: one file, moved to "<path>.old" once more than max_file_bytes
//    were written to it;
//  - directory: "<dir>/<program>-logs-%Y-%m-%d.jsonl" per local day, moved within
//    the day to "…-T%H-%M-%S.jsonl" when full (never over an existing file),
//    old files deleted by age and by total size;
//  - echo: neither configured, lines go to standard error.

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/channel.hpp"
#include "common/clock.hpp"

namespace loglib {

struct LogConfig {
    std::optional<std::string> dir;
    std::optional<std::string> file;
    std::uint64_t max_file_bytes = 0;
    std::uint64_t retention_days = 0;
    std::uint64_t max_total_bytes = 0;

    LogConfig with_dir(std::string d) const {
        LogConfig c = *this;
        c.dir = std::move(d);
        c.file.reset();
        return c;
    }
    LogConfig with_file(std::string f) const {
        LogConfig c = *this;
        c.file = std::move(f);
        c.dir.reset();
        return c;
    }
};

// A flush request: acknowledged (or dropped, which the waiter sees the same way)
// by the writer once everything before it is written out.
class FlushAck {
public:
    FlushAck() = default;
    explicit FlushAck(common::ChannelPtr<bool> reply) : reply_(std::move(reply)) {}
    FlushAck(FlushAck&& o) noexcept = default;
    FlushAck& operator=(FlushAck&& o) noexcept {
        if (this != &o) {
            acknowledge();
            reply_ = std::move(o.reply_);
        }
        return *this;
    }
    ~FlushAck() { acknowledge(); }
    void acknowledge() {
        if (reply_) {
            reply_->try_send(true);
            reply_->close();
            reply_.reset();
        }
    }

private:
    common::ChannelPtr<bool> reply_;
};

// Finished lines sent one after another, in send order, in one buffer: each
// is its length (4 bytes, native order) followed by its bytes. A sender adds
// its line to the batch at the back of the channel while that batch has room,
// so a steady stream of lines costs one copy each and no allocation; the
// writer gives the spent buffer back for reuse.
class LineBatch {
public:
    // The capacity a new batch gets (more when its first line needs more).
    static constexpr std::size_t kBytes = 16 * 1024;
    // Longer lines travel as a line of their own.
    static constexpr std::size_t kMaxLine = 0xFFFFFFFFu;

    LineBatch() = default;
    // Takes over buffer's storage; its contents are dropped.
    explicit LineBatch(std::string buffer) : bytes_(std::move(buffer)) { bytes_.clear(); }

    static constexpr std::size_t framed_size(std::size_t line_size) { return line_size + 4; }

    // Appends line when it fits the free capacity; never allocates.
    bool try_append(std::string_view line) {
        if (line.size() > kMaxLine || bytes_.capacity() - bytes_.size() < framed_size(line.size())) return false;
        const auto n = static_cast<std::uint32_t>(line.size());
        bytes_.append(reinterpret_cast<const char*>(&n), 4);
        bytes_.append(line);
        return true;
    }
    bool empty() const { return bytes_.empty(); }
    std::size_t size_bytes() const { return bytes_.size(); }

    // Calls f with each line, in order.
    template <typename F>
    void for_each_line(F&& f) const {
        std::size_t at = 0;
        while (at + 4 <= bytes_.size()) {
            std::uint32_t n;
            std::memcpy(&n, bytes_.data() + at, 4);
            f(std::string_view(bytes_.data() + at + 4, n));
            at += framed_size(n);
        }
    }

    // The buffer, for reuse; the batch is left empty.
    std::string release() { return std::exchange(bytes_, std::string()); }

private:
    std::string bytes_;
};

// What travels to the writer: a finished line (no line end), a batch of
// them, or a flush request.
using WriterMessage = std::variant<std::string, FlushAck, LineBatch>;
using LineChannel = common::Channel<WriterMessage>;

class InitError {
public:
    enum class Kind { AlreadyInitialized, ThreadStart, SetGlobalSender };
    InitError(Kind kind, std::string detail = {}) : kind_(kind), detail_(std::move(detail)) {}
    Kind kind() const { return kind_; }
    // "logger already initialized", the platform error's text, "failed to set global sender".
    std::string message() const;

private:
    Kind kind_;
    std::string detail_;
};

class IoError {
public:
    enum class Kind { NotFound, Other };
    IoError(int errnum, std::string path) : errnum_(errnum), path_(std::move(path)) {}
    Kind kind() const { return errnum_ == ENOENT ? Kind::NotFound : Kind::Other; }
    int errnum() const { return errnum_; }
    const std::string& path() const { return path_; }
    std::string message() const;  // "<path>: <strerror>"

private:
    int errnum_;
    std::string path_;
};

// Starts "loglib-writer" and routes every later line to it. The writer uses
// loglib::clock() for dates, rotation names and clean-up.
std::expected<void, InitError> init(LogConfig config);

// Returns once the writer has written out everything sent before the call (at
// once when no writer was started).
void flush();

// The global line channel, or nullptr before init.
LineChannel* line_channel();

// The writer's state machine, driven one message at a time. The thread body is
// log_writer_loop; tests drive a LogWriter directly with a manual clock.
class LogWriter {
public:
    // err_fd receives the writer's own messages and echoed lines (2 in the
    // writer thread).
    LogWriter(LogConfig config, std::shared_ptr<common::Clock> clock, int err_fd = 2);
    ~LogWriter();
    LogWriter(const LogWriter&) = delete;
    LogWriter& operator=(const LogWriter&) = delete;

    void handle(WriterMessage message);
    // Handles messages in order and recycles their line strings and batch
    // buffers for formatting threads; messages is left empty.
    void handle_batch(std::vector<WriterMessage>& messages);
    // Every sending end gone: write out the buffer and close the file.
    void finish();

    // The file currently written (empty in echo mode).
    const std::string& current_path() const;
    std::uint64_t byte_count() const;

private:
    void dispatch(WriterMessage& message);
    void recycle(WriterMessage& message);
    struct State;
    std::unique_ptr<State> s_;
    std::vector<std::string> spent_;
    std::vector<std::string> spent_batches_;
};

// The writer thread's body: handles messages until the channel is closed and drained.
void log_writer_loop(common::ChannelPtr<WriterMessage> receiver, LogConfig config,
                     std::shared_ptr<common::Clock> clock = common::system_clock());

// The file name of argv[0] without its last extension, or "unknown".
const std::string& program_name();

// "<dir>/<program>-logs-<local %Y-%m-%d>.jsonl"; creates dir (failures ignored).
std::string daily_log_path(std::string_view dir);
std::string daily_log_path(std::string_view dir, const common::Clock& clock);

// Deletes log files of dir modified more than retention_days ago, then the
// oldest while the rest hold more than max_total_bytes together.
void cleanup_old_logs(std::string_view dir, std::uint64_t retention_days, std::uint64_t max_total_bytes);
void cleanup_old_logs(std::string_view dir, std::uint64_t retention_days, std::uint64_t max_total_bytes,
                      const common::Clock& clock, int err_fd = 2);

struct TailLines {
    std::vector<std::string> lines;  // newest first
    std::uint64_t bytes = 0;         // their total length
    bool refused = false;            // a line did not fit the budget
};

// The newest lines of one file within a byte budget, read backwards in 64 KiB chunks.
std::expected<TailLines, IoError> read_tail_lines(const std::string& path, std::uint64_t budget);

// The newest lines of a single log file, continuing into "<path>.old" while
// the budget allows. A missing file gives an empty list.
std::expected<std::vector<std::string>, IoError> read_recent_lines(const std::string& path, std::uint64_t budget);

}  // namespace loglib
