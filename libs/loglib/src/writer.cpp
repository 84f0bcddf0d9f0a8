/*
 * Turns queued log messages into lines appended to a file or sent to standard error. init starts a
 * detached thread running log_writer_loop and publishes the sink whose channel feeds it. LogWriter
 * passes the lines of each message to State, which echoes them, writes one file that rolls over to
 * a ".old" copy, or writes a dated file in a directory pruned by age and total size. Lines bound
 * for a file are gathered in a small buffer, written out when it fills, on a flush request, at a
 * change of file and at the end. State takes no lock: the loop's thread drives it, and flush()
 * reaches it through the channel.
 */
#include "loglib/writer.hpp"

#include <encoding/utf8.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <thread>

#include <pthread.h>
#include "json_out.hpp"
#include "log_internal.hpp"

namespace loglib {

namespace fs = std::filesystem;

namespace {

// Serves as the reserved size of State::buffer and as the limit put_line checks. After a failed
// write the buffer can hold more than this until a later write succeeds.
constexpr std::size_t kBufferCapacity = 1024;

// Below this many bytes of lines in one take the writer pauses for
// kGatherPause before it looks again.
constexpr std::size_t kSmallTake = LineBatch::kBytes / 2;
constexpr std::chrono::microseconds kGatherPause{20};

// Goes from null to a sink in the compare-exchange in init, and nothing here sets it back. The
// release half of that exchange pairs with the acquire load in global_sink, so a thread that sees
// the pointer also sees the finished LineSink.
std::atomic<LineSink*> g_sink{nullptr};

std::string errno_text(int e) { return std::strerror(e); }

struct LocalTime {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    // Leaves out the time of day, so 00:00:01 and 23:59:59 of one day are equal and the next
    // second is a new date.
    bool same_date(const LocalTime& o) const { return year == o.year && month == o.month && day == o.day; }
};

LocalTime local_time(const common::Clock& clock) {
    const std::time_t t = std::chrono::system_clock::to_time_t(clock.now());
    std::tm tm{};
    ::localtime_r(&t, &tm);
    // struct tm counts years from 1900 and months from 0: tm_year 125 with tm_mon 0 becomes 2025
    // and 1.
    return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

// Returns -1 with errno set on failure. O_APPEND puts each write at the current end of the file,
// so what an earlier run left there is kept, and O_CLOEXEC closes the descriptor in programs
// started through exec.
int open_append(const std::string& path) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// Writes all of data; errno is kept on failure.
bool write_fd(int fd, std::string_view data, std::size_t* written = nullptr) {
    std::size_t done = 0;
    while (done < data.size()) {
        // write may take fewer bytes than asked: if 1000 of 3000 go out, the next turn starts at
        // offset 1000 with 2000 left.
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (written) *written = done;
            return false;
        }
        // A result of zero sets no errno and would repeat forever, so it becomes EIO, which
        // callers can report.
        if (n == 0) {
            errno = EIO;
            if (written) *written = done;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    if (written) *written = done;
    return true;
}

// Moves from to a name that does not exist yet: to itself, else to with "-1",
// "-2", … before ".jsonl". rename(2) would replace a file rotated earlier in the
// same second.
bool rename_no_replace(const std::string& from, const std::string& base, const std::string& ext, int* err) {
    // With base "a-T10-20-30" the names tried are "a-T10-20-30.jsonl", "a-T10-20-30-1.jsonl" and
    // so on. The bound ends the search with EEXIST when every name is taken.
    for (int attempt = 0; attempt < 10000; ++attempt) {
        std::string to = attempt == 0 ? base + ext : fmt::format("{}-{}{}", base, attempt, ext);
        if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
        if (errno == EEXIST) continue;
        // These three codes mean that the flag is not supported here, which the link() path below
        // can make up for. Any other code ends the attempt.
        if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) {
            *err = errno;
            return false;
        }
        // The file system cannot refuse to replace: link() can.
        if (::link(from.c_str(), to.c_str()) == 0) {
            // After link() the file has both names, and dropping the old one completes the move.
            // If that fails, both names remain and the caller is told the move failed.
            if (::unlink(from.c_str()) != 0) {
                *err = errno;
                return false;
            }
            return true;
        }
        if (errno == EEXIST) continue;
        *err = errno;
        return false;
    }
    *err = EEXIST;
    return false;
}

}  // namespace

LineSink* global_sink() { return g_sink.load(std::memory_order_acquire); }

// Null until init has published a sink. The pointer is borrowed from the handle the sink holds.
LineChannel* line_channel() {
    LineSink* s = global_sink();
    return s ? s->channel.get() : nullptr;
}

std::string InitError::message() const {
    switch (kind_) {
        case Kind::AlreadyInitialized: return "logger already initialized";
        case Kind::ThreadStart: return detail_;
        case Kind::SetGlobalSender: return "failed to set global sender";
    }
    return detail_;
}

std::string IoError::message() const { return fmt::format("{}: {}", path_, std::strerror(errnum_)); }

// ---- the writer ----

struct LogWriter::State {
    // Echo is the starting mode and also the fallback when the single file cannot be opened. Dir
    // stays Dir even without an open file, because the next change of date tries to open one
    // again.
    enum class Mode { Echo, Single, Dir };

    LogConfig config;
    std::shared_ptr<common::Clock> clock;
    int err_fd = 2;
    Mode mode = Mode::Echo;
    // -1 means no file: write_line then goes to err_fd and flush_buffer discards what it holds.
    int fd = -1;
    std::string path;
    std::string buffer;
    // The size compared with max_file_bytes: the length found at start plus each accepted line
    // with its line feed, whether already written or still in the buffer. It restarts from zero on
    // a rotation or a new date.
    std::uint64_t count = 0;
    LocalTime date{};

    void err_line(std::string_view text) {
        std::string s(text);
        s.push_back('\n');
        detail::write_all_fd(err_fd, s);
    }

    // Writes out the buffer; on failure keeps what was not written.
    bool flush_buffer() {
        if (buffer.empty()) return true;
        // Without a file there is nowhere to write, so the bytes are dropped and the call counts
        // as a success.
        if (fd < 0) {
            buffer.clear();
            return true;
        }
        std::size_t written = 0;
        bool ok = write_fd(fd, buffer, &written);
        // After a full write this empties the buffer. If 300 of 1000 bytes went out, the other 700
        // move to the front and are the first to go next time.
        buffer.erase(0, written);
        return ok;
    }

    // The line and its line feed through the 1024-byte buffer: the buffer is written out
    // when the line does not fit, and a line of 1024 bytes or more goes straight to the file.
    // False when nothing of the line was taken. Once part of it is in the buffer or the file,
    // a failed write leaves the rest, line feed included, in the buffer to go out ahead of
    // anything else: a full disk may lose lines but never runs one into the next.
    bool put_line(std::string_view line) {
        // The line feed is left out of this check: 1000 bytes held plus a line of 24 make exactly
        // 1024 and fit. The check after the append then writes those 1024 bytes out, and the line
        // feed starts the next fill.
        if (buffer.size() + line.size() > kBufferCapacity && !flush_buffer()) return false;
        // The buffer is empty by now, since anything in it plus 1024 bytes would have forced the
        // flush above. Writing directly therefore cannot overtake earlier lines.
        if (line.size() >= kBufferCapacity) {
            std::size_t written = 0;
            if (!write_fd(fd, line, &written)) {
                if (written == 0) return false;
                buffer.append(line.substr(written));
            }
        } else {
            buffer.append(line);
        }
        if (buffer.size() + 1 > kBufferCapacity) flush_buffer();
        buffer.push_back('\n');
        return true;
    }

    // Reached in Echo mode and in directory mode when no file is open. Text for standard error
    // bypasses the buffer, so it does not wait for a flush.
    bool write_line(std::string_view line) {
        if (fd < 0) {
            std::string s(line);
            s.push_back('\n');
            detail::write_all_fd(err_fd, s);
            return true;
        }
        return put_line(line);
    }

    void close_file() {
        flush_buffer();
        // Bytes that could not be written are dropped here, or they would end up in whatever file
        // is opened next. A second call finds an empty buffer and fd at -1, and does nothing.
        buffer.clear();
        if (fd >= 0) ::close(fd);
        fd = -1;
    }

    // Takes ownership of new_fd, which close_file will close later. -1 leaves the writer without a
    // file.
    void set_file(int new_fd) {
        close_file();
        fd = new_fd;
    }

    // Gives 0 without a file or when fstat fails. Starting from the real length lets the size
    // limit cover bytes written by an earlier run.
    std::uint64_t file_length() const {
        struct stat st {};
        if (fd < 0 || ::fstat(fd, &st) != 0) return 0;
        return static_cast<std::uint64_t>(st.st_size);
    }

    // Directory mode: opens path as the current file; on failure lines go to
    // standard error until the next change of file.
    void open_dir_file() {
        int nfd = open_append(path);
        if (nfd < 0) {
            // Copied first because set_file writes and closes the old file, and either call can
            // change errno.
            int e = errno;
            set_file(-1);
            err_line(fmt::format("failed to open log file {}: {}", path, errno_text(e)));
            return;
        }
        set_file(nfd);
    }

    void cleanup() {
        cleanup_old_logs(*config.dir, config.retention_days, config.max_total_bytes, *clock, err_fd);
    }

    // A configured file wins over a directory, and with neither the mode stays Echo.
    void start() {
        buffer.reserve(kBufferCapacity);
        if (config.file) {
            mode = Mode::Single;
            path = *config.file;
            fs::path parent = fs::path(path).parent_path();
            if (!parent.empty()) {
                std::error_code ec;
                fs::create_directories(parent, ec);
                if (ec) err_line(fmt::format("failed to create log directory {}: {}", parent.string(), ec.message()));
            }
            fd = open_append(path);
            if (fd < 0) {
                err_line(fmt::format("failed to open log file {}: {}", path, errno_text(errno)));
                // Nothing leaves Echo later, so one failed open here sends every further line to
                // standard error, and current_path() stays empty.
                mode = Mode::Echo;
                path.clear();
                return;
            }
            count = file_length();
        } else if (config.dir) {
            mode = Mode::Dir;
            // If the directory does not exist yet, this returns at once. daily_log_path on the
            // next line is what creates it.
            cleanup();
            path = daily_log_path(*config.dir, *clock);
            date = local_time(*clock);
            open_dir_file();
            count = file_length();
        }
    }

    void single_line(std::string_view line) {
        // Checked before the line is written, so a file may exceed the limit by its last line:
        // with a limit of 100 and a count of 90, a 20-byte line makes 111, and the following line
        // triggers the rotation.
        if (count > config.max_file_bytes) {
            // Done apart from set_file, which also flushes but ignores the result, so that a
            // failure here is reported.
            if (!flush_buffer()) err_line(fmt::format("failed to flush log buffer before rotation: {}", errno_text(errno)));
            const std::string old = path + ".old";
            // rename replaces an earlier ".old", so one previous file is kept at most. The open
            // descriptor follows the renamed file until set_file changes it.
            if (::rename(path.c_str(), old.c_str()) != 0)
                err_line(fmt::format("failed to rotate single log file: {}", errno_text(errno)));
            int nfd = open_append(path);
            if (nfd >= 0) {
                set_file(nfd);
            } else {
                // The old descriptor stays in use, so lines go on into the file that was already
                // open.
                err_line(fmt::format("failed to open log file after rotation: {}", errno_text(errno)));
            }
            // Reset after a failed rename or open too, so the next attempt comes after another
            // max_file_bytes of lines and not on every line.
            count = 0;
        }
        if (put_line(line)) {
            count += line.size() + 1;
        } else {
            err_line("failed to write to log file.");
        }
    }

    void dir_line(std::string_view line) {
        // The clock is read for each line, so a new day takes effect with the first line after
        // midnight, not at midnight itself.
        const LocalTime now = local_time(*clock);
        if (now.same_date(date)) {
            if (count > config.max_file_bytes) {
                flush_buffer();
                std::string base = path;
                // Moves the time in front of the ending: "app-logs-2025-01-31.jsonl" rotated at
                // 09:05:07 becomes "app-logs-2025-01-31-T09-05-07.jsonl". That name still contains
                // "-logs-" and ends in ".jsonl", so clean-up finds it.
                if (base.ends_with(".jsonl")) base.resize(base.size() - 6);
                base += fmt::format("-T{:02}-{:02}-{:02}", now.hour, now.minute, now.second);
                int e = 0;
                if (!rename_no_replace(path, base, ".jsonl", &e))
                    err_line(fmt::format("failed to rotate log file: {}", errno_text(e)));
                // After a successful rename the path is free and a fresh file is created. After a
                // failed one the same file is opened again and appended to.
                open_dir_file();
                cleanup();
                count = 0;
            }
        } else {
            flush_buffer();
            path = daily_log_path(*config.dir, *clock);
            open_dir_file();
            // Advanced even when the open failed, so the failure is reported once for the day and
            // not for each line.
            date = now;
            cleanup();
            count = 0;
        }
        // Lines sent to standard error leave count alone, so the size check does not start a
        // rotation while no file is open.
        if (fd < 0) {
            write_line(line);
            return;
        }
        if (put_line(line)) count += line.size() + 1;
    }
};

LogWriter::LogWriter(LogConfig config, std::shared_ptr<common::Clock> clock, int err_fd)
    : s_(std::make_unique<State>()) {
    s_->config = std::move(config);
    s_->clock = clock ? std::move(clock) : common::system_clock();
    s_->err_fd = err_fd;
    // Comes last because start() reads config, clock and err_fd, and may already report errors.
    s_->start();
}

// log_writer_loop has usually called finish() before this; the second call has no effect.
LogWriter::~LogWriter() { finish(); }

void LogWriter::handle(WriterMessage message) {
    dispatch(message);
    // Must follow dispatch, which hands out views into the storage that recycle moves away.
    recycle(message);
    detail::give_back_line_strings(spent_);
    detail::give_back_batch_buffers(spent_batches_);
}

void LogWriter::handle_batch(std::vector<WriterMessage>& messages) {
    for (auto& m : messages) {
        dispatch(m);
        recycle(m);
    }
    messages.clear();
    // Spent strings and buffers are collected over the whole batch and given back in one call of
    // each kind, not one per message.
    detail::give_back_line_strings(spent_);
    detail::give_back_batch_buffers(spent_batches_);
}

// A FlushAck carries no line storage, so it adds to neither list.
void LogWriter::recycle(WriterMessage& message) {
    if (auto* line = std::get_if<std::string>(&message)) {
        spent_.push_back(std::move(*line));
    } else if (auto* batch = std::get_if<LineBatch>(&message)) {
        spent_batches_.push_back(batch->release());
    }
}

void LogWriter::dispatch(WriterMessage& message) {
    if (auto* ack = std::get_if<FlushAck>(&message)) {
        s_->flush_buffer();
        // Sent whether or not the write worked, because flush() blocks until it arrives.
        ack->acknowledge();
        return;
    }
    auto one = [this](std::string_view line) {
        switch (s_->mode) {
            case State::Mode::Echo: s_->write_line(line); break;
            case State::Mode::Single: s_->single_line(line); break;
            case State::Mode::Dir: s_->dir_line(line); break;
        }
    };
    if (auto* batch = std::get_if<LineBatch>(&message)) {
        batch->for_each_line(one);
    } else {
        // Neither an acknowledgement nor a batch, so this has to be a string; std::get would throw
        // for any other alternative.
        one(std::get<std::string>(message));
    }
}

void LogWriter::finish() {
    if (s_) s_->close_file();
}

const std::string& LogWriter::current_path() const { return s_->path; }
std::uint64_t LogWriter::byte_count() const { return s_->count; }

void log_writer_loop(common::ChannelPtr<WriterMessage> receiver, LogConfig config,
                     std::shared_ptr<common::Clock> clock) {
    LogWriter writer(std::move(config), std::move(clock));
    std::vector<WriterMessage> batch;
    for (;;) {
        batch.clear();
        // Take everything queued in one go, and look again a few times before
        // sleeping: while the writer is awake, a sender's wake-up costs no
        // system call, and under a steady stream of lines it rarely sleeps.
        bool got = receiver->drain(batch) > 0;
        for (int spin = 0; !got && spin < 64; ++spin) {
            std::this_thread::yield();
            got = receiver->drain(batch) > 0;
        }
        if (!got) {
            // Sleeps until a message arrives. An empty result is the end signal: it leaves the
            // loop, and finish() writes out what is still buffered.
            auto first = receiver->recv();
            if (!first) break;
            writer.handle(std::move(*first));
            continue;
        }
        // Summed before handle_batch, which moves the buffers out and clears the vector. Single
        // strings and flush requests add nothing, so a take made up of those alone is followed by
        // the pause.
        std::size_t bytes = 0;
        for (const auto& m : batch)
            if (const auto* b = std::get_if<LineBatch>(&m)) bytes += b->size_bytes();
        writer.handle_batch(batch);
        // A small take means the writer is ahead of the senders: looking again
        // at once would hand lines over a few at a time, each hand-over costing
        // both sides a lock and a buffer. A short pause lets them gather into
        // whole batches; a line sent to an idle writer is still written at once.
        if (bytes < kSmallTake) std::this_thread::sleep_for(kGatherPause);
    }
    writer.finish();
}

// ---- init and flush ----

std::expected<void, InitError> init(LogConfig config) {
    // Spares a repeated call from starting a thread. Two calls racing past this point are settled
    // by the compare-exchange below.
    if (global_sink() != nullptr) return std::unexpected(InitError(InitError::Kind::AlreadyInitialized));
    if (config.file) detail::write_all_fd(2, fmt::format("initialized logger to use {}\n", *config.file));
    auto sink = std::make_unique<LineSink>();
    // The thread gets its own handle to the channel, so it does not depend on the sink, which is
    // destroyed if this call loses the race.
    common::ChannelPtr<WriterMessage> receiver = sink->channel;
    // The aliasing constructor with an empty owner gives a pointer that is not null but owns
    // nothing: it never deletes the clock, and the clock must outlive the writer.
    std::shared_ptr<common::Clock> writer_clock(std::shared_ptr<common::Clock>{}, &clock());
    try {
        std::thread writer([receiver, config = std::move(config), writer_clock]() mutable {
            log_writer_loop(std::move(receiver), std::move(config), std::move(writer_clock));
        });
        // Named from here so the name is in place before init returns.
        ::pthread_setname_np(writer.native_handle(), "loglib-writer");
        // Nobody joins the writer, and destroying a std::thread that is still joinable calls
        // std::terminate.
        writer.detach();
    } catch (const std::system_error& e) {
        return std::unexpected(InitError(InitError::Kind::ThreadStart, e.code().message()));
    }
    LineSink* expected = nullptr;
    if (!g_sink.compare_exchange_strong(expected, sink.get(), std::memory_order_acq_rel)) {
        // The writer sees its channel closed and ends.
        sink->close();
        return std::unexpected(InitError(InitError::Kind::SetGlobalSender));
    }
    sink.release();  // lives for the process
    return {};
}

// Returns at once before init or when the channel refuses the request. Otherwise it blocks until
// the writer has handled the request, so calling it on the writer's own thread would wait forever.
void flush() {
    LineSink* sink = global_sink();
    if (sink == nullptr) return;
    auto reply = common::make_channel<bool>();
    if (sink->closed.load(std::memory_order_acquire)) return;
    // A request that was not accepted will get no reply, so waiting for one would hang.
    if (sink->channel->send(WriterMessage(FlushAck(reply))) != common::SendResult::Sent) return;
    reply->recv();
}

// ---- file names and clean-up ----

const std::string& program_name() {
    // Worked out once, on first use; later calls return the same string. Arguments in
    // /proc/self/cmdline end in a zero byte, so reading up to the first one gives the program
    // path.
    static const std::string name = [] {
        std::ifstream in("/proc/self/cmdline", std::ios::binary);
        std::string arg0;
        if (!in || !std::getline(in, arg0, '\0') || arg0.empty()) return std::string("unknown");
        fs::path p(arg0);
        std::string file = p.filename().string();
        if (file.empty() || file == "." || file == "..") return std::string("unknown");
        // Drops the directory and the last extension: "/usr/bin/tool.bin" gives "tool".
        std::string stem = p.stem().string();
        // cleanup_old_logs skips names that are not valid UTF-8, so files named with such a stem
        // would never be removed.
        if (!encoding::utf8::is_valid(stem)) return std::string("unknown");
        return stem;
    }();
    return name;
}

std::string daily_log_path(std::string_view dir) { return daily_log_path(dir, clock()); }

std::string daily_log_path(std::string_view dir, const common::Clock& clock) {
    std::error_code ec;
    // An error is ignored here; opening the file afterwards fails and is reported there.
    fs::create_directories(fs::path(dir), ec);
    const LocalTime t = local_time(clock);
    return fmt::format("{}/{}-logs-{:04}-{:02}-{:02}.jsonl", dir, program_name(), t.year, t.month, t.day);
}

void cleanup_old_logs(std::string_view dir, std::uint64_t retention_days, std::uint64_t max_total_bytes) {
    cleanup_old_logs(dir, retention_days, max_total_bytes, clock(), 2);
}

void cleanup_old_logs(std::string_view dir_text, std::uint64_t retention_days, std::uint64_t max_total_bytes,
                      const common::Clock& clock, int err_fd) {
    // Works in two passes: files older than the retention go first, then the oldest of the rest
    // until the total size fits. A directory that cannot be opened is left alone without a
    // message.
    const std::string dir(dir_text);
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return;
    struct Candidate {
        std::string path;
        __int128 mtime_ns;
        std::uint64_t size;
    };
    std::vector<Candidate> candidates;
    while (true) {
        errno = 0;
        dirent* ent = ::readdir(d);
        if (ent == nullptr) break;
        std::string_view name(ent->d_name);
        if (name == "." || name == "..") continue;
        if (!encoding::utf8::is_valid(name)) continue;
        // Accepts names such as "app-logs-2025-03-07.jsonl" and "app.jsonl.1". The program name is
        // not compared, so logs of other programs in the same directory are counted and may be
        // removed.
        const bool matches = (name.find("-logs-") != std::string_view::npos && name.ends_with(".jsonl")) ||
                             name.find(".jsonl.") != std::string_view::npos;
        if (!matches) continue;
        std::string path = dir + "/" + std::string(name);
        struct stat target {};
        // stat follows symbolic links, so dangling links and links to directories are passed over.
        if (::stat(path.c_str(), &target) != 0 || !S_ISREG(target.st_mode)) continue;
        // The entry's own times and length (a symbolic link's, not its target's).
        struct stat own {};
        if (::lstat(path.c_str(), &own) != 0) continue;
        __int128 mt = static_cast<__int128>(own.st_mtim.tv_sec) * 1000000000 + own.st_mtim.tv_nsec;
        candidates.push_back({std::move(path), mt, static_cast<std::uint64_t>(own.st_size)});
    }
    ::closedir(d);

    // Oldest first, the order the size pass below relies on. Files with equal times keep the order
    // in which they were read.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) { return a.mtime_ns < b.mtime_ns; });

    const __int128 now_ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(clock.now().time_since_epoch()).count();
    // A retention beyond any representable time deletes nothing by age.
    const bool age_limit = retention_days <= static_cast<std::uint64_t>(1) << 40;
    // Seven days are 7 * 86400 * 10^9 = 604800000000000 ns. The 128-bit type holds the product
    // even for retentions whose nanoseconds would overflow 64 bits.
    const __int128 cutoff = now_ns - static_cast<__int128>(retention_days) * 86400 * 1000000000;
    std::vector<Candidate> kept;
    for (auto& c : candidates) {
        if (age_limit && c.mtime_ns < cutoff) {
            if (::unlink(c.path.c_str()) != 0)
                detail::write_all_fd(err_fd, fmt::format("failed to delete old log file: {}\n", errno_text(errno)));
            // Left out of kept even if the delete failed, so such a file does not count towards
            // the total and is not tried again in this call.
            continue;
        }
        kept.push_back(std::move(c));
    }

    std::uint64_t total = 0;
    for (const auto& c : kept) total += c.size;
    for (const auto& c : kept) {
        // With sizes 50, 40 and 30 from oldest to newest and a limit of 80, the total is 120;
        // deleting the first leaves 70 and the loop stops. A failed delete leaves the total as it
        // is, so the next file is tried.
        if (total <= max_total_bytes) break;
        if (::unlink(c.path.c_str()) == 0) total -= std::min(total, c.size);
    }
}

}  // namespace loglib
