#pragma once
// Child processes started with vfork and exec of an argument vector (never a shell), with pipes.
// A child ends with this process (SIGKILL when it dies, however it dies). Each child leads its
// own process group: a kill, a passed deadline or dropping an unwaited child ends the whole group,
// the programs the child started included.
// Children are always reaped; writes to a pipe never raise SIGPIPE. The project's one runner of
// other programs.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <optional>
#include <utility>
#include <system_error>
#include <vector>

namespace common::process {

// An owned file descriptor, closed on destruction.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() {
        int f = fd_;
        fd_ = -1;
        return f;
    }
    void reset();

private:
    int fd_ = -1;
};

enum class Stdio : std::uint8_t { Null, Piped, Inherit };

struct ExitStatus {
    bool exited = false;  // normal exit with a code
    int code = 0;
    int signal = 0;  // when ended by a signal

    bool success() const { return exited && code == 0; }
    // "exit code: {}" (decimal, or 0x-prefixed hexadecimal when the top bit is set), or "signal: {}".
    std::string describe() const;
    static ExitStatus from_wait_status(int status);
};

// Most bytes kept of each captured stream; the rest is read and dropped, so a child that writes
// without end can neither block nor grow our memory.
inline constexpr std::size_t kCaptureCap = 16u << 20;

struct Output {
    ExitStatus status;
    std::vector<std::uint8_t> out;
    std::vector<std::uint8_t> err;
};

// Writes all bytes to a pipe or file; EPIPE is returned as an error and never kills the process.
std::expected<void, std::error_code> write_all(int fd, std::span<const std::uint8_t> bytes);
// One write under the same guard, for a caller with its own loop (a non-blocking pipe): the count
// written, or the error (EAGAIN included). EINTR is retried; EPIPE never kills the process.
std::expected<std::size_t, std::error_code> write_some(int fd, std::span<const std::uint8_t> bytes);
// Reads until bytes is full or end of file; returns the count read. EINTR is retried.
std::expected<std::size_t, std::error_code> read_full(int fd, std::span<std::uint8_t> bytes);
// Same, but gives up with std::errc::timed_out once `end` passes before bytes are full or the
// input has ended: a writer that stalls can never hold the reader for ever.
std::expected<std::size_t, std::error_code> read_full_until(int fd, std::span<std::uint8_t> bytes,
                                                            std::chrono::steady_clock::time_point end);

class Child {
public:
    Child() = default;
    Child(Child&& o) noexcept;
    Child& operator=(Child&& o) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    // A child that was not waited for is killed and reaped here, so no zombie is left behind.
    ~Child();

    pid_t pid() const { return pid_; }
    bool running() const { return pid_ > 0; }
    UniqueFd& stdin_pipe() { return in_; }
    UniqueFd& stdout_pipe() { return out_; }
    UniqueFd& stderr_pipe() { return err_; }

    // Closes standard input first, then waits (EINTR retried).
    std::expected<ExitStatus, std::error_code> wait();
    // Closes standard input, then reads standard output and error to their ends together and waits.
    // At most `cap` bytes of each are kept. With a deadline, a child still running when it passes
    // is killed and reaped, and the result is std::errc::timed_out.
    std::expected<Output, std::error_code> wait_with_output(
        std::size_t cap = kCaptureCap, std::optional<std::chrono::milliseconds> deadline = std::nullopt);
    // Waits for the child's exit until `end` (standard input closed first); a child still running
    // then is killed and reaped, and the result is std::errc::timed_out.
    std::expected<ExitStatus, std::error_code> wait_until(std::chrono::steady_clock::time_point end);
    // SIGKILL to the child's process group; harmless when the child has already ended.
    void kill();
    // Without blocking: the exit status once the child has ended (it is then reaped), nothing while
    // it still runs. Standard input is left open.
    std::expected<std::optional<ExitStatus>, std::error_code> try_wait();
    // Gives up ownership: the caller now kills and reaps the returned pid, which is also the
    // id of the child's process group (the pipes stay here unless moved out first).
    pid_t release_pid() { return std::exchange(pid_, -1); }

private:
    friend class Command;
    void reap();
    pid_t pid_ = -1;
    UniqueFd in_, out_, err_;
};

class Command {
public:
    explicit Command(std::filesystem::path program) : program_(std::move(program)) {}

    Command& arg(std::string a) {
        args_.push_back(std::move(a));
        return *this;
    }
    Command& args(const std::vector<std::string>& as) {
        args_.insert(args_.end(), as.begin(), as.end());
        return *this;
    }
    Command& stdin_to(Stdio s) {
        in_ = s;
        return *this;
    }
    Command& stdout_to(Stdio s) {
        out_ = s;
        return *this;
    }
    Command& stderr_to(Stdio s) {
        err_ = s;
        return *this;
    }
    // Variables added to the inherited environment; one of an inherited name replaces it.
    Command& env(std::string name, std::string value) {
        env_.emplace_back(std::move(name), std::move(value));
        return *this;
    }
    // How long output() and status() let the child run before killing it (default: no limit).
    Command& deadline(std::chrono::milliseconds d) {
        deadline_ = d;
        return *this;
    }
    // The most memory the child may commit, in bytes (default: no limit): RLIMIT_DATA, which counts
    // its heap, its private writable mappings and its threads' stacks, set in the child before it
    // runs the program, so it holds from the program's first instruction and binds what that
    // starts too. An allocation past it is refused and the program fails as it does without
    // memory. RLIMIT_DATA rather than RLIMIT_AS: a threaded program (ffmpeg) reserves two to three
    // times the address space it ever makes writable (an allocator arena per thread), so a bound on
    // address space would be that much less tight. A limit above our own hard one is lowered to it.
    Command& memory_limit(std::uint64_t bytes) {
        memory_limit_ = bytes;
        return *this;
    }
    // The directory the child starts in (default: ours).
    Command& current_dir(std::filesystem::path dir) {
        dir_ = std::move(dir);
        return *this;
    }

    const std::filesystem::path& program() const { return program_; }
    const std::vector<std::string>& arguments() const { return args_; }
    // The limit set with deadline(), for a caller that waits on a spawned child itself.
    const std::optional<std::chrono::milliseconds>& time_limit() const { return deadline_; }
    // The limit set with memory_limit().
    const std::optional<std::uint64_t>& memory_bound() const { return memory_limit_; }

    // Starts the child. A program name without a slash is searched in PATH by the system. A NUL
    // byte in the program, an argument or a variable, or a variable name that is empty or holds
    // '=', is refused with std::errc::invalid_argument before anything runs.
    std::expected<Child, std::error_code> spawn() const;
    // Runs to completion with standard output and error captured together (standard input as set,
    // Null unless changed). A child that outlives the deadline gives std::errc::timed_out.
    std::expected<Output, std::error_code> output() const;
    // Runs to completion with the streams as set; returns the exit status.
    std::expected<ExitStatus, std::error_code> status() const;

private:
    std::filesystem::path program_;
    std::vector<std::string> args_;
    Stdio in_ = Stdio::Null;
    Stdio out_ = Stdio::Inherit;
    Stdio err_ = Stdio::Inherit;
    std::vector<std::pair<std::string, std::string>> env_;
    std::filesystem::path dir_;
    std::optional<std::chrono::milliseconds> deadline_;
    std::optional<std::uint64_t> memory_limit_;
};

// A path as a program argument: relative paths get a "./" prefix so that a file name starting
// with "-" or looking like "proto:" can never be taken for an option or a protocol.
std::string path_arg(const std::filesystem::path& path);

}  // namespace common::process
