// The ONNX engine as a child process: `node engine.mjs`, spoken to over its standard input and
// output in length-prefixed frames. One child per engine; requests are serialised by a mutex.

#include <fmt/format.h>

#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <optional>
#include <mutex>
#include <thread>

#include "common/process.hpp"
#include "vision/backend.hpp"

#ifndef VISION_ENGINE_DEFAULT_DIR
#define VISION_ENGINE_DEFAULT_DIR ""
#endif
#ifndef VISION_ENGINE_FROM_BIN
#define VISION_ENGINE_FROM_BIN "../share/pixora/vision-engine"
#endif

namespace vision::backend {
namespace {

namespace proc = common::process;

class Frame {
public:
    void u8(std::uint8_t v) { b_.push_back(v); }
    void u32(std::uint32_t v) {
        for (int i = 0; i < 4; ++i) b_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
    void f64(double v) {
        std::uint8_t t[8];
        std::memcpy(t, &v, 8);
        b_.insert(b_.end(), t, t + 8);
    }
    void bytes(std::span<const std::uint8_t> s) {
        u32(static_cast<std::uint32_t>(s.size()));
        b_.insert(b_.end(), s.begin(), s.end());
    }
    void raw(const void* p, std::size_t n) {
        auto* c = static_cast<const std::uint8_t*>(p);
        b_.insert(b_.end(), c, c + n);
    }
    void dims(const Shape4& s) {
        u32(4);
        for (auto d : s) f64(static_cast<double>(d));
    }
    // The length prefix counts `payload` more bytes that the caller writes after these.
    std::vector<std::uint8_t> finish_with_payload(std::size_t payload) {
        std::vector<std::uint8_t> out;
        auto n = static_cast<std::uint32_t>(b_.size() + payload);
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
        out.insert(out.end(), b_.begin(), b_.end());
        return out;
    }
    std::vector<std::uint8_t> finish() {
        std::vector<std::uint8_t> out;
        out.reserve(b_.size() + 4);
        auto n = static_cast<std::uint32_t>(b_.size());
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
        out.insert(out.end(), b_.begin(), b_.end());
        return out;
    }

private:
    std::vector<std::uint8_t> b_;
};

class Cursor {
public:
    explicit Cursor(std::span<const std::uint8_t> b) : b_(b) {}
    bool ok() const { return ok_; }
    std::uint8_t u8() {
        if (!need(1)) return 0;
        return b_[o_++];
    }
    std::uint32_t u32() {
        if (!need(4)) return 0;
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(b_[o_ + i]) << (8 * i);
        o_ += 4;
        return v;
    }
    double f64() {
        if (!need(8)) return 0;
        double v;
        std::memcpy(&v, &b_[o_], 8);
        o_ += 8;
        return v;
    }
    std::span<const std::uint8_t> bytes() {
        std::uint32_t n = u32();
        if (!need(n)) return {};
        auto s = b_.subspan(o_, n);
        o_ += n;
        return s;
    }
    std::string str() {
        auto s = bytes();
        return std::string(s.begin(), s.end());
    }

private:
    bool need(std::size_t n) {
        if (!ok_ || b_.size() - o_ < n) {
            ok_ = false;
            return false;
        }
        return true;
    }
    std::span<const std::uint8_t> b_;
    std::size_t o_ = 0;
    bool ok_ = true;
};

// The largest answer frame taken from the child: far above any model's outputs, and far below
// what a length prefix could make the client allocate.
constexpr std::uint32_t ANSWER_BYTE_CAP = 256u << 20;

bool holds_engine(const std::filesystem::path& dir) {
    std::error_code ec;
    return std::filesystem::is_regular_file(dir / "engine.mjs", ec);
}

class NodeEngine final : public Engine, public std::enable_shared_from_this<NodeEngine> {
public:
    ~NodeEngine() override {
        // The child ends once its input closes; one that does not is killed by the watchdog.
        if (child_.running()) await_end();
        {
            std::lock_guard lk(wd_mu_);
            wd_stop_ = true;
        }
        wd_cv_.notify_all();
        if (watchdog_.joinable()) watchdog_.join();
        if (drain_.joinable()) drain_.join();
        (void)child_.wait();
    }

    static std::expected<std::shared_ptr<NodeEngine>, VisionError> start(const EngineOptions& options) {
        auto dir = engine_dir();
        auto script = dir / "engine.mjs";
        std::error_code ec;
        if (!std::filesystem::exists(script, ec))
            return std::unexpected(VisionError::backend_unavailable(
                fmt::format("onnxruntime engine script {} not found", script.string())));
        proc::Command cmd("node");
        cmd.arg(script.string())
            .stdin_to(proc::Stdio::Piped)
            .stdout_to(proc::Stdio::Piped)
            .stderr_to(proc::Stdio::Piped)
            .current_dir(dir)
            .env("VISION_ENGINE_THREADS", std::to_string(options.threads));
        auto child = cmd.spawn();
        if (!child)
            return std::unexpected(VisionError::backend_unavailable(
                fmt::format("onnxruntime engine (node) could not start: {}", child.error().message())));
        auto e = std::shared_ptr<NodeEngine>(new NodeEngine(std::move(*child), options.answer_timeout));
        // The greeting tells that node and ONNX Runtime are there; without it nothing can run.
        std::lock_guard lk(e->mu_);
        e->arm(options.start_timeout);
        auto hello = e->read_frame();
        const bool late = e->disarm();
        if (!hello || hello->empty() || (*hello)[0] != 0)
            return std::unexpected(VisionError::backend_unavailable(
                fmt::format("onnxruntime engine could not start: {}", e->fail(late).error())));
        return e;
    }

    std::string name() const override { return "onnxruntime"; }
    bool lost() const override { return dead_; }

    std::expected<std::shared_ptr<EngineModel>, std::string> load_bytes(std::span<const std::uint8_t> bytes,
                                                                        const Shape4& shape) override {
        Frame f;
        f.u8(1);
        f.u8(0);
        f.bytes(bytes);
        f.dims(shape);
        return load(f.finish());
    }

    std::expected<std::shared_ptr<EngineModel>, std::string> load_path(const std::filesystem::path& path,
                                                                       const Shape4& shape) override {
        Frame f;
        f.u8(1);
        f.u8(1);
        auto p = std::filesystem::absolute(path).string();
        f.bytes({reinterpret_cast<const std::uint8_t*>(p.data()), p.size()});
        f.dims(shape);
        return load(f.finish());
    }

    std::expected<std::vector<RawOutput>, std::string> run(std::uint32_t id, std::span<const float> values,
                                                           const Shape4& shape) {
        // The header goes as a small frame start; the values are written straight from the
        // caller's memory, and the answer is read into a buffer kept across runs (fresh memory
        // costs a page fault per page).
        Frame f;
        f.u8(2);
        f.u32(id);
        f.dims(shape);
        f.u32(static_cast<std::uint32_t>(values.size()));
        auto head = f.finish_with_payload(values.size_bytes());
        std::lock_guard lk(mu_);
        if (dead_) return std::unexpected(dead_message());
        if (output_pending()) return fail();
        const int in = child_.stdin_pipe().get();
        arm();
        const bool sent = proc::write_all(in, head) &&
                          proc::write_all(in, {reinterpret_cast<const std::uint8_t*>(values.data()), values.size_bytes()});
        std::size_t n = 0;
        if (sent)
            if (auto got = read_frame_into(answer_)) n = *got;
        const bool late = disarm();
        if (n == 0) return fail(late);
        std::span<const std::uint8_t> body(answer_.data(), n);
        if (body[0] != 0) {
            Cursor c(body.subspan(1));
            return refused(body[0], c.str());
        }
        Cursor c(body.subspan(1));
        std::uint32_t count = c.u32();
        std::vector<RawOutput> outs;
        for (std::uint32_t i = 0; i < count && c.ok(); ++i) {
            RawOutput o;
            o.type = c.str();
            std::uint32_t rank = c.u32();
            for (std::uint32_t r = 0; r < rank && c.ok(); ++r) o.shape.push_back(static_cast<std::uint64_t>(c.f64()));
            auto data = c.bytes();
            o.values.resize(data.size() / 4);
            if (!data.empty()) std::memcpy(o.values.data(), data.data(), o.values.size() * 4);
            outs.push_back(std::move(o));
        }
        if (!c.ok()) return std::unexpected(std::string("malformed answer from the engine"));
        return outs;
    }

    void release(std::uint32_t id) {
        Frame f;
        f.u8(3);
        f.u32(id);
        (void)call(f.finish());
    }

private:
    NodeEngine(proc::Child child, std::chrono::milliseconds timeout) : child_(std::move(child)), timeout_(timeout) {
        // Ends a child that has not answered one request in time; the request then sees the
        // pipes close, as with any other death of the engine.
        watchdog_ = std::thread([this] {
            std::unique_lock lk(wd_mu_);
            while (!wd_stop_) {
                if (!deadline_) {
                    wd_cv_.wait(lk);
                } else if (wd_cv_.wait_until(lk, *deadline_) == std::cv_status::timeout && deadline_ &&
                           std::chrono::steady_clock::now() >= *deadline_) {
                    deadline_.reset();
                    timed_out_ = true;
                    child_.kill();
                }
            }
        });
        // Standard error is drained all the time, keeping its last few kilobytes for messages.
        int fd = child_.stderr_pipe().get();
        drain_ = std::thread([this, fd] {
            char buf[4096];
            for (;;) {
                ssize_t n = ::read(fd, buf, sizeof buf);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                std::lock_guard lk(err_mu_);
                err_tail_.insert(err_tail_.end(), buf, buf + n);
                while (err_tail_.size() > 4096) err_tail_.pop_front();
            }
        });
    }

    std::string stderr_tail() {
        std::lock_guard lk(err_mu_);
        std::string s(err_tail_.begin(), err_tail_.end());
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
        return s;
    }

    std::expected<std::shared_ptr<EngineModel>, std::string> load(std::vector<std::uint8_t> frame);

    // Sends a request and reads its answer; an answer of another status than 0 is refused().
    std::expected<std::vector<std::uint8_t>, std::string> call(const std::vector<std::uint8_t>& frame) {
        std::lock_guard lk(mu_);
        if (dead_) return std::unexpected(dead_message());
        if (output_pending()) return fail();
        arm();
        const bool sent = proc::write_all(child_.stdin_pipe().get(), frame).has_value();
        auto got = sent ? read_frame() : std::nullopt;
        const bool late = disarm();
        if (!got || got->empty()) return fail(late);
        auto& body = *got;
        if (body[0] != 0) {
            Cursor c(std::span<const std::uint8_t>(body).subspan(1));
            return refused(body[0], c.str());
        }
        body.erase(body.begin());
        return body;
    }

    // An answer of status 1 is the engine's refusal of the request. Status 2 says the child ran
    // out of memory: that is no fault of the request, and a child that could not get memory
    // once is ended rather than trusted with the next one (called with mu_ held).
    std::unexpected<std::string> refused(std::uint8_t status, std::string message) {
        if (status != 2) return std::unexpected(std::move(message));
        broken_ = fmt::format("out of memory: {}", message);
        return fail();
    }

    // Output waiting before a request is sent belongs to no request: read as the next answer it
    // would hand one request's results to another, so the child is ended as broken.
    bool output_pending() {
        int n = 0;
        if (::ioctl(child_.stdout_pipe().get(), FIONREAD, &n) != 0 || n <= 0) return false;
        broken_ = "an answer came without a request";
        return true;
    }

    // A length past the cap is never allocated: the child is ended as broken.
    bool length_ok(std::uint32_t n) {
        if (n <= ANSWER_BYTE_CAP) return true;
        broken_ = fmt::format("answer of {} bytes over the {} byte cap", n, ANSWER_BYTE_CAP);
        return false;
    }

    // One frame into `buf` (grown when needed, never shrunk); its length, or nothing when the
    // child ended or broke off.
    std::optional<std::size_t> read_frame_into(std::vector<std::uint8_t>& buf) {
        std::uint8_t head[4];
        auto r = proc::read_full(child_.stdout_pipe().get(), head);
        if (!r || *r != 4) return std::nullopt;
        std::uint32_t n = head[0] | (head[1] << 8) | (head[2] << 16) | (static_cast<std::uint32_t>(head[3]) << 24);
        if (!length_ok(n)) return std::nullopt;
        if (buf.size() < n) buf.resize(n);
        r = proc::read_full(child_.stdout_pipe().get(), {buf.data(), n});
        if (!r || *r != n) return std::nullopt;
        return n;
    }

    // One frame of the child's standard output; nothing when it ended or broke off.
    std::optional<std::vector<std::uint8_t>> read_frame() {
        std::uint8_t head[4];
        auto r = proc::read_full(child_.stdout_pipe().get(), head);
        if (!r || *r != 4) return std::nullopt;
        std::uint32_t n = head[0] | (head[1] << 8) | (head[2] << 16) | (static_cast<std::uint32_t>(head[3]) << 24);
        if (!length_ok(n)) return std::nullopt;
        std::vector<std::uint8_t> body(n);
        r = proc::read_full(child_.stdout_pipe().get(), body);
        if (!r || *r != n) return std::nullopt;
        return body;
    }

    // Closes the child's input and waits for it to end, for at most one request's time before
    // the watchdog kills it. It is reaped only after the watchdog is disarmed, so a kill can
    // never reach a process that took over its pid.
    std::expected<proc::ExitStatus, std::error_code> await_end() {
        child_.stdin_pipe().reset();
        if (!child_.running()) return child_.wait();
        arm();
        siginfo_t info{};
        while (::waitid(P_PID, static_cast<id_t>(child_.pid()), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
        }
        (void)disarm();
        return child_.wait();
    }

    // Starts the clock of one request (called with mu_ held).
    void arm() { arm(timeout_); }
    void arm(std::chrono::milliseconds timeout) {
        {
            std::lock_guard lk(wd_mu_);
            deadline_ = std::chrono::steady_clock::now() + timeout;
        }
        wd_cv_.notify_all();
    }
    // Stops it; true when the watchdog ended the child meanwhile.
    bool disarm() {
        std::lock_guard lk(wd_mu_);
        deadline_.reset();
        return std::exchange(timed_out_, false);
    }

    std::unexpected<std::string> fail(bool timed_out = false) {
        dead_ = true;
        // Give the child a moment to finish writing its last words before quoting them; one
        // that broke the protocol may still be running and is ended after a request's time.
        if (!broken_.empty()) child_.kill();
        auto st = await_end();
        if (drain_.joinable()) drain_.join();
        exit_text_ = st ? st->describe() : st.error().message();
        if (timed_out) exit_text_ = fmt::format("no answer in time, ended; {}", exit_text_);
        else if (!broken_.empty()) exit_text_ = fmt::format("{}, ended; {}", broken_, exit_text_);
        return std::unexpected(dead_message());
    }

    std::string dead_message() {
        auto tail = stderr_tail();
        return tail.empty() ? fmt::format("engine exited ({})", exit_text_)
                            : fmt::format("engine exited ({}): {}", exit_text_, tail);
    }

    proc::Child child_;
    std::chrono::milliseconds timeout_;
    std::vector<std::uint8_t> answer_;
    std::thread drain_;
    std::mutex mu_;
    std::mutex err_mu_;
    std::deque<char> err_tail_;
    std::atomic<bool> dead_ = false;
    std::string exit_text_;
    std::string broken_;  // how the child broke the protocol, when it did
    // The watchdog: the deadline of the request under way, if any.
    std::thread watchdog_;
    std::mutex wd_mu_;
    std::condition_variable wd_cv_;
    std::optional<std::chrono::steady_clock::time_point> deadline_;
    bool timed_out_ = false;
    bool wd_stop_ = false;
};

class NodeModel final : public EngineModel {
public:
    NodeModel(std::shared_ptr<NodeEngine> engine, std::uint32_t id) : engine_(std::move(engine)), id_(id) {}
    ~NodeModel() override { engine_->release(id_); }
    std::expected<std::vector<RawOutput>, std::string> run(std::span<const float> values, const Shape4& shape) override {
        return engine_->run(id_, values, shape);
    }

private:
    std::shared_ptr<NodeEngine> engine_;
    std::uint32_t id_;
};

std::expected<std::shared_ptr<EngineModel>, std::string> NodeEngine::load(std::vector<std::uint8_t> frame) {
    auto reply = call(frame);
    if (!reply) return std::unexpected(reply.error());
    Cursor c(*reply);
    std::uint32_t id = c.u32();
    if (!c.ok()) return std::unexpected(std::string("malformed answer from the engine"));
    return std::make_shared<NodeModel>(shared_from_this(), id);
}

}  // namespace

std::filesystem::path engine_dir() {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec && exe.has_parent_path()) {
        const auto bin = exe.parent_path();
        for (const auto& dir : {bin / "vision-engine", (bin / VISION_ENGINE_FROM_BIN).lexically_normal()})
            if (holds_engine(dir)) return dir;
    }
    if (const char* d = std::getenv("VISION_ENGINE_DIR"); d && *d) return d;
    return VISION_ENGINE_DEFAULT_DIR;
}

std::expected<std::shared_ptr<Engine>, VisionError> start_onnx_engine(const EngineOptions& options) {
    auto e = NodeEngine::start(options);
    if (!e) return std::unexpected(e.error());
    return std::shared_ptr<Engine>(std::move(*e));
}

}  // namespace vision::backend
