#include "common/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <cerrno>
#include <algorithm>
#include <climits>
#include <thread>
#include <utility>

#include <fmt/format.h>

extern char** environ;

namespace common::process {

namespace {

std::error_code errno_code(int e) { return {e, std::system_category()}; }

// Blocks SIGPIPE in the calling thread for the lifetime of the guard; a SIGPIPE raised meanwhile
// by our own write is consumed before the mask is restored, so it is never delivered.
class SigpipeGuard {
public:
    SigpipeGuard() {
        sigemptyset(&set_);
        sigaddset(&set_, SIGPIPE);
        sigset_t pending;
        sigemptyset(&pending);
        if (sigpending(&pending) == 0) was_pending_ = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &set_, &old_);
    }
    void consume_if_raised() {
        if (was_pending_) return;
        struct timespec zero {};
        while (sigtimedwait(&set_, nullptr, &zero) == -1 && errno == EINTR) {
        }
    }
    ~SigpipeGuard() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }

private:
    sigset_t set_{};
    sigset_t old_{};
    bool was_pending_ = false;
};

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
        reset();
        fd_ = o.release();
    }
    return *this;
}

void UniqueFd::reset() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

ExitStatus ExitStatus::from_wait_status(int status) {
    ExitStatus s;
    if (WIFEXITED(status)) {
        s.exited = true;
        s.code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        s.signal = WTERMSIG(status);
    }
    return s;
}

std::string ExitStatus::describe() const {
    if (exited) {
        auto u = static_cast<std::uint32_t>(code);
        if (u & 0x80000000u) return fmt::format("exit code: {:#x}", u);
        return fmt::format("exit code: {}", code);
    }
    const char* abbrev = ::sigabbrev_np(signal);
    if (abbrev) return fmt::format("signal: {} (SIG{})", signal, abbrev);
    return fmt::format("signal: {}", signal);
}

std::expected<std::size_t, std::error_code> write_some(int fd, std::span<const std::uint8_t> bytes) {
    SigpipeGuard guard;
    const std::size_t chunk = std::min<std::size_t>(bytes.size(), SSIZE_MAX);
    for (;;) {
        const ssize_t n = ::write(fd, bytes.data(), chunk);
        if (n >= 0) {
            // A pipe whose reader left during the write ends it short and raises SIGPIPE too.
            if (static_cast<std::size_t>(n) < chunk) guard.consume_if_raised();
            return static_cast<std::size_t>(n);
        }
        const int e = errno;
        if (e == EINTR) continue;
        if (e == EPIPE) guard.consume_if_raised();
        return std::unexpected(errno_code(e));
    }
}

std::expected<void, std::error_code> write_all(int fd, std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        auto n = write_some(fd, bytes.subspan(done));
        if (!n) return std::unexpected(n.error());
        if (*n == 0) return std::unexpected(errno_code(EIO));
        done += *n;
    }
    return {};
}

std::expected<std::size_t, std::error_code> read_full(int fd, std::span<std::uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno_code(errno));
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

std::expected<std::size_t, std::error_code> read_full_until(int fd, std::span<std::uint8_t> bytes,
                                                            std::chrono::steady_clock::time_point end) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
        if (ms <= 0) return std::unexpected(std::make_error_code(std::errc::timed_out));
        struct pollfd p{fd, POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(std::min<decltype(ms)>(ms, INT_MAX)));
        if (r < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno_code(errno));
        }
        if (r == 0) continue;
        ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return std::unexpected(errno_code(errno));
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

Child::Child(Child&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)), in_(std::move(o.in_)), out_(std::move(o.out_)), err_(std::move(o.err_)) {}

Child& Child::operator=(Child&& o) noexcept {
    if (this != &o) {
        reap();
        pid_ = std::exchange(o.pid_, -1);
        in_ = std::move(o.in_);
        out_ = std::move(o.out_);
        err_ = std::move(o.err_);
    }
    return *this;
}

Child::~Child() { reap(); }

namespace {

// The child leads its own process group, so this reaches whatever it started too (a compiler
// driver's passes, a script's background job), which would otherwise hold its pipes open and
// go on writing. Only while the child is unreaped: its pid, and with it the group's id, is ours
// until then.
void kill_group(pid_t pid) {
    ::kill(-pid, SIGKILL);
}

}  // namespace

void Child::reap() {
    in_.reset();
    out_.reset();
    err_.reset();
    if (pid_ > 0) {
        kill_group(pid_);
        int st = 0;
        while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
    }
}

void Child::kill() {
    if (pid_ > 0) kill_group(pid_);
}

std::expected<ExitStatus, std::error_code> Child::wait() {
    in_.reset();
    if (pid_ <= 0) return std::unexpected(errno_code(ECHILD));
    int st = 0;
    for (;;) {
        pid_t r = ::waitpid(pid_, &st, 0);
        if (r == pid_) break;
        if (r < 0 && errno == EINTR) continue;
        int e = errno;
        pid_ = -1;
        return std::unexpected(errno_code(e));
    }
    pid_ = -1;
    return ExitStatus::from_wait_status(st);
}

std::expected<ExitStatus, std::error_code> Child::wait_until(std::chrono::steady_clock::time_point end) {
    in_.reset();
    for (;;) {
        auto st = try_wait();
        if (!st) return std::unexpected(st.error());
        if (*st) return **st;
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
        if (ms <= 0) {
            reap();
            return std::unexpected(std::make_error_code(std::errc::timed_out));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min<decltype(ms)>(ms, 10)));
    }
}

std::expected<std::optional<ExitStatus>, std::error_code> Child::try_wait() {
    if (pid_ <= 0) return std::unexpected(errno_code(ECHILD));
    int st = 0;
    for (;;) {
        pid_t r = ::waitpid(pid_, &st, WNOHANG);
        if (r == 0) return std::nullopt;
        if (r == pid_) break;
        if (r < 0 && errno == EINTR) continue;
        int e = errno;
        pid_ = -1;
        return std::unexpected(errno_code(e));
    }
    pid_ = -1;
    return ExitStatus::from_wait_status(st);
}

std::expected<Output, std::error_code> Child::wait_with_output(std::size_t cap,
                                                               std::optional<std::chrono::milliseconds> deadline) {
    in_.reset();
    Output result;
    std::array<std::uint8_t, 65536> buf{};
    using clock = std::chrono::steady_clock;
    const auto end = deadline ? clock::now() + *deadline : clock::time_point::max();
    // Milliseconds left for poll: -1 without a deadline, 0 once it has passed.
    auto left = [&]() -> int {
        if (!deadline) return -1;
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(end - clock::now()).count();
        return static_cast<int>(std::clamp<decltype(ms)>(ms, 0, INT_MAX));
    };
    auto timed_out = [&]() -> std::unexpected<std::error_code> {
        reap();
        return std::unexpected(std::make_error_code(std::errc::timed_out));
    };
    // Both pipes are read together so that a child filling one while we wait on the other
    // can never block.
    for (;;) {
        struct pollfd fds[2];
        nfds_t n = 0;
        int which[2];
        if (out_) {
            fds[n] = {out_.get(), POLLIN, 0};
            which[n++] = 1;
        }
        if (err_) {
            fds[n] = {err_.get(), POLLIN, 0};
            which[n++] = 2;
        }
        if (n == 0) break;
        const int wait_ms = left();
        if (wait_ms == 0) return timed_out();
        int r = ::poll(fds, n, wait_ms);
        if (r < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno_code(errno));
        }
        for (nfds_t i = 0; i < n; ++i) {
            if (fds[i].revents == 0) continue;
            UniqueFd& fd = which[i] == 1 ? out_ : err_;
            auto& sink = which[i] == 1 ? result.out : result.err;
            ssize_t got = ::read(fd.get(), buf.data(), buf.size());
            if (got > 0) {
                const std::size_t keep = std::min<std::size_t>(std::size_t(got), cap - std::min(cap, sink.size()));
                sink.insert(sink.end(), buf.data(), buf.data() + keep);
            } else if (got == 0 || errno != EINTR) {
                fd.reset();
            }
        }
    }
    if (deadline) {
        // The pipes are closed but the child may still run: wait for its exit until the deadline.
        auto st = wait_until(end);
        if (!st) return std::unexpected(st.error());
        result.status = *st;
        return result;
    }
    auto st = wait();
    if (!st) return std::unexpected(st.error());
    result.status = *st;
    return result;
}

namespace {

// The program a name without a slash stands for, searched in PATH as execvp would.
std::expected<std::string, std::error_code> resolve_program(const std::string& prog) {
    if (prog.empty()) return std::unexpected(errno_code(ENOENT));
    if (prog.find('/') != std::string::npos) return prog;
    const char* path = ::getenv("PATH");
    const std::string_view dirs = path && *path ? std::string_view(path) : std::string_view("/bin:/usr/bin");
    int last = ENOENT;
    for (std::size_t at = 0; at <= dirs.size();) {
        std::size_t end = dirs.find(':', at);
        if (end == std::string_view::npos) end = dirs.size();
        const std::string_view dir = dirs.substr(at, end - at);
        std::string candidate = dir.empty() ? prog : fmt::format("{}/{}", dir, prog);
        struct stat st {};
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            if (::access(candidate.c_str(), X_OK) == 0) return candidate;
            last = EACCES;
        }
        at = end + 1;
    }
    return std::unexpected(errno_code(last));
}

// Children are started on one thread that lives as long as the process: the kernel sends the
// death signal when the thread that forked ends, and a worker thread that starts a child may
// end long before the child should.
class Spawner {
public:
    static Spawner& get() {
        // Never destroyed: children may start during exit. A process forked from this one has
        // none of its threads and makes its own.
        static std::mutex mu;
        static Spawner* s = nullptr;
        std::lock_guard lock(mu);
        if (!s || s->pid_ != ::getpid()) s = new Spawner();
        return *s;
    }
    void run(const std::function<void()>& job) {
        std::unique_lock lock(mu_);
        const std::uint64_t mine = ++queued_;
        jobs_.push_back(&job);
        cv_.notify_all();
        cv_.wait(lock, [&] { return done_ >= mine; });
    }

private:
    Spawner() {
        // Signals are for the other threads: the forking one blocks them all.
        sigset_t all, old;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &old);
        std::thread([this] { loop(); }).detach();
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }
    void loop() {
        std::unique_lock lock(mu_);
        for (;;) {
            cv_.wait(lock, [&] { return !jobs_.empty(); });
            const std::function<void()>* job = jobs_.front();
            jobs_.pop_front();
            lock.unlock();
            (*job)();
            lock.lock();
            ++done_;
            cv_.notify_all();
        }
    }
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<const std::function<void()>*> jobs_;
    std::uint64_t queued_ = 0;
    std::uint64_t done_ = 0;
    pid_t pid_ = ::getpid();
};

// What the child does before exec. It runs in the parent's memory (vfork: no page tables are
// copied, which with a large heap costs milliseconds a child), so only async-signal-safe calls
// and nothing that writes shared state. A failure is written to `report` as an errno value.
[[noreturn]] void child_after_fork(pid_t parent, int report, const int (&dup_from)[3], const bool (&null_in)[3],
                                   const sigset_t& defaults, const char* dir, const std::uint64_t* memory_limit,
                                   const char* prog, char* const* argv, char* const* envp) {
    auto fail = [report](int e) {
        (void)!::write(report, &e, sizeof e);
        ::_exit(127);
    };
    // Ends with this process, however that ends; a parent that died before this line is seen
    // by the changed parent id.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
    if (::getppid() != parent) ::_exit(127);
    // Its own process group, so that a kill reaches the programs it starts as well. Done here,
    // before the parent resumes, so no kill can come before it.
    if (::setpgid(0, 0) != 0) fail(errno);
    // Sharing the parent's memory until exec, the child must run none of its handlers: every
    // caught signal goes back to the default (exec would do that too), as do the named ones.
    for (int sig = 1; sig < NSIG; ++sig) {
        struct sigaction old {};
        if (::sigaction(sig, nullptr, &old) != 0) continue;
        const bool caught = old.sa_handler != SIG_DFL && old.sa_handler != SIG_IGN;
        if (caught || sigismember(&defaults, sig) == 1) {
            struct sigaction sa {};
            sa.sa_handler = SIG_DFL;
            sigemptyset(&sa.sa_mask);
            (void)::sigaction(sig, &sa, nullptr);
        }
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int i = 0; i < 3; ++i) {
        int from = dup_from[i];
        if (null_in[i]) {
            from = ::open("/dev/null", i == 0 ? O_RDONLY : O_WRONLY);
            if (from < 0) fail(errno);
        }
        if (from < 0) continue;
        if (from == i) {
            // dup2 onto itself keeps close-on-exec.
            if (::fcntl(i, F_SETFD, 0) != 0) fail(errno);
        } else if (::dup2(from, i) < 0) {
            fail(errno);
        }
    }
    // Only the three streams go to the program: a descriptor opened without close-on-exec (by a
    // library, a stream class, another thread) must not live on in it, where a pipe's write end
    // would keep its reader from ever seeing the end. Marked rather than closed, so the report
    // pipe still carries an exec failure.
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
        struct rlimit lim {};
        const rlim_t top = ::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY
                               ? std::min<rlim_t>(lim.rlim_cur, 1u << 20)
                               : 1u << 20;
        for (rlim_t fd = 3; fd < top; ++fd) (void)::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    }
    if (dir && ::chdir(dir) != 0) fail(errno);
    // The limit is this process's own (vfork shares the memory, not the limits), so setting it here
    // races with nothing: no other thread's child gets it, and the program cannot run a single
    // instruction before it. Set last, as the shared memory is never grown between here and exec.
    if (memory_limit) {
        struct rlimit lim {};
        if (::getrlimit(RLIMIT_DATA, &lim) != 0) fail(errno);
        const rlim_t want = *memory_limit >= RLIM_INFINITY ? RLIM_INFINITY - 1 : static_cast<rlim_t>(*memory_limit);
        lim.rlim_max = lim.rlim_max == RLIM_INFINITY ? want : std::min(lim.rlim_max, want);
        lim.rlim_cur = lim.rlim_max;
        if (::setrlimit(RLIMIT_DATA, &lim) != 0) fail(errno);
    }
    ::execve(prog, argv, envp);
    fail(errno);
    ::_exit(127);
}

}  // namespace

std::expected<Child, std::error_code> Command::spawn() const {
    // exec takes C strings: a NUL byte would silently cut the text short, and a variable name
    // holding '=' would define another variable than the one named.
    auto whole = [](std::string_view t) { return t.find('\0') == std::string_view::npos; };
    bool carried = whole(program_.native());
    for (const auto& a : args_) carried = carried && whole(a);
    for (const auto& [n, v] : env_)
        carried = carried && !n.empty() && whole(n) && whole(v) && n.find('=') == std::string::npos;
    if (!carried) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    UniqueFd parent_end[3];
    UniqueFd child_end[3];
    const Stdio modes[3] = {in_, out_, err_};
    for (int i = 0; i < 3; ++i) {
        if (modes[i] != Stdio::Piped) continue;
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0) return std::unexpected(errno_code(errno));
        if (i == 0) {
            child_end[i] = UniqueFd(p[0]);
            parent_end[i] = UniqueFd(p[1]);
        } else {
            parent_end[i] = UniqueFd(p[0]);
            child_end[i] = UniqueFd(p[1]);
        }
    }
    int dup_from[3] = {-1, -1, -1};
    bool null_in[3] = {false, false, false};
    for (int i = 0; i < 3; ++i) {
        if (modes[i] == Stdio::Null) null_in[i] = true;
        else if (modes[i] == Stdio::Piped) dup_from[i] = child_end[i].get();
    }

    // The child starts with default signal handling and nothing blocked, whatever this process
    // (which ignores SIGPIPE on its own writes) has set up.
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2}) sigaddset(&defaults, s);

    auto resolved = resolve_program(program_.string());
    if (!resolved) return std::unexpected(resolved.error());
    std::string prog = program_.string();
    std::vector<char*> argv;
    argv.reserve(args_.size() + 2);
    argv.push_back(prog.data());
    std::vector<std::string> args_copy = args_;
    for (auto& a : args_copy) argv.push_back(a.data());
    argv.push_back(nullptr);

    // The environment: ours, with each added variable replacing one of its name.
    std::vector<std::string> env_strings;
    std::vector<char*> envp;
    for (char** e = environ; e && *e; ++e) {
        const std::string_view entry(*e);
        const std::string_view name = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const auto& [n, v] : env_) replaced = replaced || n == name;
        if (!replaced) envp.push_back(*e);
    }
    env_strings.reserve(env_.size());
    for (const auto& [n, v] : env_) env_strings.push_back(n + "=" + v);
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    const std::string dir = dir_.string();

    // The child tells an exec failure through this pipe; a successful exec closes it unwritten.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(errno_code(errno));
    UniqueFd report_read(report[0]), report_write(report[1]);

    pid_t pid = -1;
    int fork_errno = 0;
    const pid_t parent = ::getpid();
    const std::function<void()> job = [&] {
        pid = ::vfork();
        if (pid == 0)
            child_after_fork(parent, report_write.get(), dup_from, null_in, defaults, dir.empty() ? nullptr : dir.c_str(),
                             memory_limit_ ? &*memory_limit_ : nullptr, resolved->c_str(), argv.data(), envp.data());
        if (pid < 0) fork_errno = errno;
    };
    Spawner::get().run(job);
    if (pid < 0) return std::unexpected(errno_code(fork_errno));
    report_write.reset();
    for (auto& c : child_end) c.reset();

    int child_errno = 0;
    ssize_t n;
    while ((n = ::read(report_read.get(), &child_errno, sizeof child_errno)) < 0 && errno == EINTR) {
    }
    if (n == static_cast<ssize_t>(sizeof child_errno)) {
        int st = 0;
        while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
        return std::unexpected(errno_code(child_errno));
    }

    Child child;
    child.pid_ = pid;
    child.in_ = std::move(parent_end[0]);
    child.out_ = std::move(parent_end[1]);
    child.err_ = std::move(parent_end[2]);
    return child;
}

std::expected<Output, std::error_code> Command::output() const {
    Command c = *this;
    c.out_ = Stdio::Piped;
    c.err_ = Stdio::Piped;
    auto child = c.spawn();
    if (!child) return std::unexpected(child.error());
    return child->wait_with_output(kCaptureCap, deadline_);
}

std::expected<ExitStatus, std::error_code> Command::status() const {
    auto child = spawn();
    if (!child) return std::unexpected(child.error());
    if (child->stdout_pipe() || child->stderr_pipe() || deadline_) {
        auto out = child->wait_with_output(kCaptureCap, deadline_);
        if (!out) return std::unexpected(out.error());
        return out->status;
    }
    return child->wait();
}

std::string path_arg(const std::filesystem::path& path) {
    if (path.empty() || path.is_absolute()) return path.string();
    return "./" + path.string();
}


}  // namespace common::process
