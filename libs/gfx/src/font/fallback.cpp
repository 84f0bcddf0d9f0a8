/*
 * Finds a face that has a given character, from fonts on disk or fonts handed in as bytes.
 * font_for tries the cache, the faces already loaded, fc-match and then the candidate files, and
 * remembers the outcome, a miss included. load_file and register_font both append to faces_, whose
 * indices the cache stores, and to owned_, which keeps the faces alive; entries must therefore not
 * be removed or reordered. run_fc_match, load_file and remember take no lock and rely on font_for
 * holding mu_.
 */
#include "gfx/font/fallback.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <common/clock.hpp>
#include <common/process.hpp>
#include <encoding/utf8.hpp>
#include <fmt/format.h>

#include "primary.hpp"

namespace gfx::font::fallback {

namespace {

constexpr auto kFcDeadline = std::chrono::seconds(2);
// With 10 ms between polls, a child that does not exit is polled about 200 times before the 2 s
// deadline.
constexpr auto kFcPoll = std::chrono::milliseconds(10);

// A read-only mapping of a whole file, kept for the life of the face that reads it.
struct Mapping {
    void* addr = nullptr;
    std::size_t size = 0;
    ~Mapping() {
        if (addr != nullptr) ::munmap(addr, size);
    }
};

// Folds A-Z only and ignores the locale; bytes outside ASCII must match exactly.
bool ascii_iequal(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch; };
               return lower(x) == lower(y);
           });
}

// Reads what the pipe holds now, keeping at most kMaxFcOutput bytes. False at end of file.
bool drain(int fd, std::string& out) {
    std::array<char, 4096> buf{};
    for (;;) {
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n > 0) {
            // Once out is full, keep is 0: further bytes are read and dropped, so the pipe still
            // empties. The inner min stops the unsigned subtraction from wrapping.
            const std::size_t keep = std::min<std::size_t>(static_cast<std::size_t>(n), kMaxFcOutput - std::min(kMaxFcOutput, out.size()));
            out.append(buf.data(), keep);
            continue;
        }
        if (n == 0) return false;
        if (errno == EINTR) continue;
        // An empty pipe whose writer is still open gives true; other read errors count as the end.
        return errno == EAGAIN || errno == EWOULDBLOCK;
    }
}

}  // namespace

std::vector<std::string> system_candidates() {
    return {"/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf",
            "/usr/share/fonts/truetype/ancient-scripts/Symbola_hint.ttf",
            "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc"};
}

Store::Store() : clock_(common::system_clock()) {
    // The path from the environment goes in first, so it is tried before the system files.
    if (const char* env = std::getenv("GFX_FALLBACK_FONT"); env != nullptr && encoding::utf8::is_valid(env))
        candidates_.emplace_back(env);
    for (auto& c : system_candidates()) candidates_.push_back(std::move(c));
}

Store::Store(std::vector<std::string> candidates, std::shared_ptr<common::Clock> clock)
    : clock_(std::move(clock)), candidates_(std::move(candidates)) {}

Store::~Store() = default;

void Store::remember(char32_t c, Entry e) {
    // When the cache is full, new answers are dropped and old ones stay; emplace also leaves an
    // existing entry unchanged.
    if (cache_.size() < kMaxCached) cache_.emplace(c, e);
}

std::size_t Store::face_count() {
    std::lock_guard lk(mu_);
    return faces_.size();
}

std::size_t Store::fc_runs() {
    std::lock_guard lk(mu_);
    return fc_runs_;
}

std::optional<std::string> Store::run_fc_match(char32_t c) {
    using common::process::Stdio;
    // Counted before the launch, so a failed spawn counts too.
    ++fc_runs_;
    // The code point goes in as bare hex: U+4E2D becomes ":charset=4e2d".
    auto child = common::process::Command("fc-match")
                     .args({"-f", "%{file}", fmt::format(":charset={:x}", static_cast<std::uint32_t>(c))})
                     .stdin_to(Stdio::Null)
                     .stdout_to(Stdio::Piped)
                     .stderr_to(Stdio::Null)
                     .spawn();
    if (!child) return std::nullopt;
    // Reads must not block, or a silent child would keep the loop from reaching its deadline
    // check.
    const int fd = child->stdout_pipe().get();
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    std::string out;
    bool open = true;
    const auto deadline = clock_->steady_now() + kFcDeadline;
    std::optional<common::process::ExitStatus> status;
    for (;;) {
        // The output is drained while waiting, so a child that writes much can never block on us.
        if (open) open = drain(fd, out);
        auto r = child->try_wait();
        if (!r) {
            child->kill();
            (void)child->wait();
            return std::nullopt;
        }
        if (*r) {
            status = *r;
            break;
        }
        if (clock_->steady_now() >= deadline) {
            // The wait after the kill reaps the child, so no zombie is left behind.
            child->kill();
            (void)child->wait();
            return std::nullopt;
        }
        clock_->sleep_for(kFcPoll);
    }
    // The child may have written between the last drain and its exit; this pass collects what is
    // still in the pipe.
    if (open) drain(fd, out);
    if (!status->success()) return std::nullopt;
    if (!encoding::utf8::is_valid(out)) return std::nullopt;
    auto ws = [](char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\v' || ch == '\f'; };
    std::size_t a = 0, e = out.size();
    while (a < e && ws(out[a])) ++a;
    while (e > a && ws(out[e - 1])) --e;
    // Blank output means no match, even if the exit status was success.
    if (a == e) return std::nullopt;
    return out.substr(a, e - a);
}

std::optional<std::uint32_t> Store::load_file(const std::string& path) {
    std::error_code ec;
    const auto canon = std::filesystem::canonical(path, ec);
    // The canonical name resolves symlinks, so two paths to one file share a face. If it can't be
    // resolved, the path itself is the key.
    const std::string name = ec ? path : encoding::utf8::lossy(canon.string());
    for (std::size_t i = 0; i < faces_.size(); ++i)
        if (faces_[i].name == name) return static_cast<std::uint32_t>(i);
    // Checked after the search, so a file already loaded is still found when the table is full.
    if (faces_.size() >= kMaxFaces) return std::nullopt;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    // Empty files are refused because mmap rejects a length of 0.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kMaxFontBytes ||
        st.st_size == 0) {
        ::close(fd);
        return std::nullopt;
    }
    auto map = std::make_shared<Mapping>();
    map->size = static_cast<std::size_t>(st.st_size);
    // The mapping outlives the descriptor, which is closed right after. On failure addr stays null
    // in the Mapping, so its destructor skips munmap.
    void* addr = ::mmap(nullptr, map->size, PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (addr == MAP_FAILED) return std::nullopt;
    map->addr = addr;
    if (const char* dbg = std::getenv("GFX_DEBUG_FALLBACK"); dbg != nullptr && encoding::utf8::is_valid(dbg))
        std::fputs(fmt::format("fallback: mapping {} ({} MB)\n", name, map->size / 1'048'576).c_str(), stderr);
    auto parsed = PrimaryFont::parse(static_cast<const std::uint8_t*>(addr), map->size, map);
    if (!parsed) return std::nullopt;
    // The raw pointer is taken before the move below empties parsed.
    faces_.push_back({name, parsed->get()});
    owned_.push_back(std::move(*parsed));
    return static_cast<std::uint32_t>(faces_.size() - 1);
}

const PrimaryFont* Store::font_for(char32_t c) {
    std::lock_guard lk(mu_);
    if (auto it = cache_.find(c); it != cache_.end())
        return it->second.found ? faces_[it->second.index].face : nullptr;
    for (std::size_t i = 0; i < faces_.size(); ++i) {
        if (faces_[i].face->has_char(c)) {
            remember(c, {true, static_cast<std::uint32_t>(i)});
            return faces_[i].face;
        }
    }
    // With a full cache a miss could not be remembered, and fc-match would run again for the same
    // character on each call. Faces already loaded are still searched above.
    if (cache_.size() >= kMaxCached) return nullptr;
    if (auto path = run_fc_match(c)) {
        const std::string stem = std::filesystem::path(*path).stem().string();
        // A path such as /x/LastResort.otf is passed over, and the search goes on with the
        // candidates.
        if (!ascii_iequal(stem, "lastresort")) {
            // A face that lacks c still stays loaded, and later characters are looked up in it by
            // the scan above.
            if (auto idx = load_file(*path); idx && faces_[*idx].face->has_char(c)) {
                remember(c, {true, *idx});
                return faces_[*idx].face;
            }
        }
    }
    while (next_candidate_ < candidates_.size()) {
        // The index advances before the load, so a candidate is tried once, whether or not it
        // loads. One that loaded is found by the scan from then on.
        const std::string path = candidates_[next_candidate_++];
        if (auto idx = load_file(path); idx && faces_[*idx].face->has_char(c)) {
            remember(c, {true, *idx});
            return faces_[*idx].face;
        }
    }
    remember(c, {false, 0});
    return nullptr;
}

std::expected<void, std::string> Store::register_font(std::vector<std::uint8_t> bytes) {
    auto owned = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
    // Parsing happens before the lock is taken, so lookups need not wait for it.
    auto parsed = PrimaryFont::parse(owned);
    if (!parsed) return std::unexpected(std::string("fallback font parse"));
    std::lock_guard lk(mu_);
    if (faces_.size() >= kMaxFaces)
        return std::unexpected(fmt::format("at most {} fallback fonts can be loaded", kMaxFaces));
    faces_.push_back({"<registered>", parsed->get()});
    owned_.push_back(std::move(*parsed));
    // Remembered misses may now be wrong, since the new face could have those characters. Hits
    // stay valid because appending leaves earlier indices as they were.
    std::erase_if(cache_, [](const auto& kv) { return !kv.second.found; });
    return {};
}

Store& store() {
    static Store* s = new Store();  // faces stay valid until the process ends
    return *s;
}

const PrimaryFont* font_for(char32_t c) { return store().font_for(c); }

std::expected<void, std::string> register_font(std::vector<std::uint8_t> bytes) {
    return store().register_font(std::move(bytes));
}

GlyphBitmap rasterize(const PrimaryFont& face, char32_t c, float height_size) {
    return face.rasterize_outline(c, height_size);
}

}  // namespace gfx::font::fallback
