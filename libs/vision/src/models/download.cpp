// Verified, resumable download of model files over libcurl, streamed to a ".part" file.

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/evp.h>

#include "common/durable.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>

#include "encoding/encoding.hpp"
#include "vision/models.hpp"

namespace vision::models {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t WRITE_BACK_STEP = 8 * 1024 * 1024;

VisionError errno_error() { return VisionError::io(std::error_code(errno, std::generic_category())); }

// Visible ASCII and tabs only.
bool header_text_ok(std::string_view v) {
    for (unsigned char c : v)
        if (!(c == '\t' || (c >= 0x20 && c <= 0x7e))) return false;
    return true;
}

std::optional<std::uint64_t> parse_number(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        if (v > (UINT64_MAX - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

// The first byte position of "bytes A-B/T", when it can be read.
std::optional<std::uint64_t> range_start(std::string_view v) {
    auto sp = v.find(' ');
    if (sp == std::string_view::npos) return std::nullopt;
    v.remove_prefix(sp + 1);
    auto dash = v.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    return parse_number(v.substr(0, dash));
}

void curl_init_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct FileCloser {
    void operator()(std::FILE* f) const {
        if (f) std::fclose(f);
    }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// The state of one transfer, shared with libcurl's callbacks.
struct Transfer {
    std::string_view id;
    fs::path part;
    std::uint64_t offset = 0;  // resume offset as requested
    const ProgressFn* progress = nullptr;

    ResponseHead head;
    bool started = false;       // the body's first byte has been seen (or the body ended)
    bool range_mismatch = false;  // 206 whose Content-Range starts elsewhere
    std::uint64_t from = 0;     // offset actually used
    std::uint64_t total = 0;
    std::uint64_t done = 0;
    std::uint64_t written_back = 0;  // bytes whose write-back has been started
    File file;
    std::optional<VisionError> error;  // set by a callback that stopped the transfer
    bool remove_part = false;

    // Decides the offset and total once the final answer's headers are in, and opens the file.
    bool begin() {
        started = true;
        from = offset;
        if (offset > 0 && head.status != 206) from = 0;
        if (head.status == 206 && offset > 0) {
            if (auto* cr = head.header("content-range")) {
                auto s = range_start(*cr);
                if (!s || *s != offset) range_mismatch = true;
            }
        }
        total = download_total(head, from).value_or(0);
        if (total > MODEL_PACK_BYTE_CAP) {
            error = VisionError::invalid_input(
                fmt::format("model pack {} is {} bytes, over the {} byte cap", id, total, MODEL_PACK_BYTE_CAP));
            return false;
        }
        file.reset(std::fopen(part.c_str(), from > 0 ? "ab" : "wb"));
        if (!file) {
            error = errno_error();
            return false;
        }
        done = from;
        written_back = from;
        return true;
    }

    bool write(const char* data, std::size_t n) {
        if (!started && !begin()) return false;
        if (n == 0) return true;
        if (std::fwrite(data, 1, n, file.get()) != n) {
            error = errno_error();
            return false;
        }
        done += n;
        // Starts the write-back as the file grows, so the sync before the rename has little left.
        if (done - written_back >= WRITE_BACK_STEP) {
            if (std::fflush(file.get()) != 0) {
                error = errno_error();
                return false;
            }
            (void)::sync_file_range(::fileno(file.get()), static_cast<off_t>(written_back),
                                    static_cast<off_t>(done - written_back), SYNC_FILE_RANGE_WRITE);
            written_back = done;
        }
        if (done > MODEL_PACK_BYTE_CAP) {
            error = VisionError::invalid_input("download exceeded model pack byte cap");
            remove_part = true;
            return false;
        }
        // Bytes past the announced total can only end in the truncation failure: it is given now,
        // before the progress is told of more than the whole.
        if (total != 0 && done > total) {
            error = VisionError::http(fmt::format("truncated download for {}: got {} of {} bytes", id, done, total));
            return false;
        }
        if (*progress) (*progress)(done, total);
        return true;
    }
};

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string_view line(data, size * n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
        // A new answer (after a redirect or an interim 1xx): forget the previous one's headers.
        t->head.headers.clear();
        auto sp = line.find(' ');
        t->head.status = sp == std::string_view::npos ? 0 : std::atol(std::string(line.substr(sp + 1, 3)).c_str());
        return size * n;
    }
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
        std::string name(line.substr(0, colon));
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
        t->head.headers.emplace_back(std::move(name), std::string(value));
    }
    return size * n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    return t->write(data, size * n) ? size * n : 0;
}

void remove_quietly(const fs::path& p) {
    std::error_code ec;
    fs::remove(p, ec);
}

std::expected<void, VisionError> download_one(const fs::path& dir, std::string_view id, const ModelFile& f,
                                              const ProgressFn& progress, const detail::DownloadOptions& options) {
    const fs::path final_path = dir / std::string(f.name);
    const fs::path part = dir / (std::string(f.name) + ".part");
    std::uint64_t offset = 0;
    {
        std::error_code ec;
        auto sz = fs::file_size(part, ec);
        if (!ec) offset = sz;
    }
    curl_init_once();
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) return std::unexpected(VisionError::http("could not create an HTTP client"));
    Transfer t;
    t.id = id;
    t.part = part;
    t.offset = offset;
    t.progress = &progress;
    char errbuf[CURL_ERROR_SIZE] = {0};
    const std::string url(f.url);
    const std::string range = fmt::format("{}-", offset);
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, options.connect_timeout_s);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, options.stall_timeout_s);
    curl_easy_setopt(c, CURLOPT_BUFFERSIZE, static_cast<long>(DOWNLOAD_BUFFER_BYTES));
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_USERAGENT, "pixora-vision");
    if (options.ca_file) curl_easy_setopt(c, CURLOPT_CAINFO, options.ca_file->c_str());
    if (offset > 0) curl_easy_setopt(c, CURLOPT_RANGE, range.c_str());
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);

    const CURLcode rc = curl_easy_perform(c);
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (t.error) {
        t.file.reset();
        if (t.remove_part || t.range_mismatch) remove_quietly(part);
        return std::unexpected(*t.error);
    }
    // A body that ends before its announced length is ours to report (and to resume).
    if (rc != CURLE_OK && !(rc == CURLE_PARTIAL_FILE && t.started)) {
        t.file.reset();
        // A range the server cannot satisfy never will be: the next attempt starts afresh.
        if (status == 416 || t.range_mismatch) remove_quietly(part);
        std::string text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
        return std::unexpected(VisionError::http(text));
    }
    // A successful answer with an empty body still creates (or truncates) the partial file.
    if (!t.started) {
        t.head.status = status;
        if (!t.begin()) {
            t.file.reset();
            return std::unexpected(*t.error);
        }
    }
    // A file under its final name is taken as installed on sight, so its bytes reach the disk
    // before the rename can.
    if (std::fflush(t.file.get()) != 0 || std::ferror(t.file.get()) || ::fsync(::fileno(t.file.get())) != 0) {
        auto e = errno_error();
        t.file.reset();
        return std::unexpected(e);
    }
    if (std::fclose(t.file.release()) != 0) return std::unexpected(errno_error());
    // Without an announced total the client still knows a body that broke off (a chunked one):
    // what came is kept for the next attempt to resume, not hashed and thrown away.
    if (rc == CURLE_PARTIAL_FILE && t.total == 0) {
        // Unless they were appended after bytes from another offset: those resume nothing.
        if (t.range_mismatch) remove_quietly(part);
        return std::unexpected(VisionError::http(errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc))));
    }
    if (t.total != 0 && t.done != t.total) {
        if (t.range_mismatch) remove_quietly(part);
        return std::unexpected(
            VisionError::http(fmt::format("truncated download for {}: got {} of {} bytes", id, t.done, t.total)));
    }
    if (auto v = verify_sha256(part, f.sha256); !v) {
        remove_quietly(part);
        return std::unexpected(v.error());
    }
    std::error_code ec;
    fs::rename(part, final_path, ec);
    if (ec) return std::unexpected(VisionError::io(ec));
    // And the new name itself survives a power loss.
    if (auto synced = common::sync_to_disk(dir); !synced) return std::unexpected(VisionError::io(synced.error()));
    return {};
}

}  // namespace

const std::string* ResponseHead::header(std::string_view lower_name) const {
    for (const auto& [k, v] : headers)
        if (k == lower_name) return &v;
    return nullptr;
}

std::optional<std::uint64_t> download_total(const ResponseHead& response, std::uint64_t offset) {
    if (const auto* cr = response.header("content-range")) {
        if (!header_text_ok(*cr)) return std::nullopt;
        std::string_view v = *cr;
        auto slash = v.rfind('/');
        if (slash != std::string_view::npos) v = v.substr(slash + 1);
        return parse_number(v);
    }
    if (const auto* cl = response.header("content-length")) {
        if (!header_text_ok(*cl)) return std::nullopt;
        auto n = parse_number(*cl);
        if (!n) return std::nullopt;
        if (response.status == 206) {
            if (*n > UINT64_MAX - offset) return std::nullopt;
            return *n + offset;
        }
        return n;
    }
    return std::nullopt;
}

std::expected<void, VisionError> verify_sha256(const std::filesystem::path& path, std::string_view expected) {
    File f(std::fopen(path.c_str(), "rb"));
    if (!f) return std::unexpected(errno_error());
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
    std::vector<unsigned char> buf(DOWNLOAD_BUFFER_BYTES);
    for (;;) {
        std::size_t n = std::fread(buf.data(), 1, buf.size(), f.get());
        if (n > 0) EVP_DigestUpdate(ctx.get(), buf.data(), n);
        if (n < buf.size()) {
            if (std::ferror(f.get())) return std::unexpected(errno_error());
            break;
        }
    }
    unsigned char md[32];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx.get(), md, &len);
    std::string got = encoding::hex_encode(std::span<const std::uint8_t>(md, 32));
    if (got != expected)
        return std::unexpected(VisionError::invalid_input(
            fmt::format("sha256 mismatch for {}: got {}, expected {}", path.string(), got, expected)));
    return {};
}

void DownloadProgressStatus::operator()(std::uint64_t done, std::uint64_t expected) {
    // In 128 bits: done x 100 wraps a 64-bit product for sizes beyond about 2^57.
    const auto wide = expected == 0 ? 0 : static_cast<unsigned __int128>(done) * 100 / expected;
    // (UINT64_MAX stays the mark of nothing sent yet.)
    const std::uint64_t percent = wide >= UINT64_MAX ? UINT64_MAX - 1 : static_cast<std::uint64_t>(wide);
    if (percent == last_) return;
    last_ = percent;
    if (post_) post_(fmt::format("downloading {} models — {}%", id_, percent));
}

ProgressFn download_progress_status(std::string id, std::function<void(std::string)> post) {
    auto status = std::make_shared<DownloadProgressStatus>(std::move(id), std::move(post));
    return [status](std::uint64_t done, std::uint64_t expected) { (*status)(done, expected); };
}

namespace detail {

std::expected<void, VisionError> ensure_files(const std::filesystem::path& dir, std::string_view id,
                                              std::span<const ModelFile> files, const ProgressFn& progress,
                                              const DownloadOptions& options) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected(VisionError::io(ec));
    for (const auto& f : files) {
        if (is_placeholder(f)) return std::unexpected(VisionError::placeholder_model(std::string(id)));
        const fs::path p = dir / std::string(f.name);
        std::error_code sec;
        if (fs::exists(fs::status(p, sec))) {
            if (auto v = verify_sha256(p, f.sha256); !v) return std::unexpected(v.error());
            auto size = fs::file_size(p, sec);
            if (sec) return std::unexpected(VisionError::io(sec));
            if (progress) progress(size, size);
            continue;
        }
        if (auto r = download_one(dir, id, f, progress, options); !r) return r;
    }
    return {};
}

}  // namespace detail

std::expected<void, VisionError> ensure_models(const std::filesystem::path& dir, ModelKind kind,
                                               const ProgressFn& progress) {
    return detail::ensure_files(dir, ModelKind::name(kind), ModelKind::files(kind), progress);
}

}  // namespace vision::models
