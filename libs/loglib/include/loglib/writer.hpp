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
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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

// What travels to the writer: a finished line (no line end) or a flush request.
using WriterMessage = std::variant<std::string, FlushAck>;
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
    // Handles a batch in order and recycles its line strings for formatting
    // threads; the batch is left empty.
    void handle_batch(std::vector<WriterMessage>& batch);
    // Every sending end gone: write out the buffer and close the file.
    void finish();

    // The file currently written (empty in echo mode).
    const std::string& current_path() const;
    std::uint64_t byte_count() const;

private:
    void dispatch(WriterMessage& message);
    struct State;
    std::unique_ptr<State> s_;
    std::vector<std::string> spent_;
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
