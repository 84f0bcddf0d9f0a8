/*
 * Gathers what is known about a picture from its bytes, a JSON sidecar beside it and the file's
 * modification time. read_metadata tries the names from sidecar_paths in order, parses the first
 * one that exists and passes the result on to exif::read_exif with the modification time as a
 * fallback. The text, byte and descriptor parsers all end in read_sidecar, so they accept the same
 * JSON. Having no sidecar is a normal outcome, while one that cannot be read or parsed fails the
 * call.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include "json/reader.hpp"
#include "pixorafe/ingest/exif.hpp"
#include "pixorafe/ingest/metadata.hpp"
#include "pixorafe/ingest/sources.hpp"
#include "sidecar_stream.hpp"

namespace pixorafe::ingest {
namespace {

// A value that may be null or of one kind.
json::Result<std::optional<std::string>> read_opt_string(json::Reader& r) {
    auto kind = r.peek();
    if (!kind) return std::unexpected(kind.error());
    // peek only reports the kind, so the null still has to be read before the next key.
    if (*kind == json::ValueKind::Null) {
        if (auto st = r.read_null(); !st) return std::unexpected(st.error());
        return std::optional<std::string>{};
    }
    // Strict about the kind: a timestamp written as a bare number is an error and fails the whole
    // sidecar.
    if (*kind != json::ValueKind::String) return std::unexpected(r.invalid_type("a string"));
    auto s = r.read_string();
    if (!s) return std::unexpected(s.error());
    return std::optional<std::string>(std::string(*s));
}

json::Result<std::optional<double>> read_opt_number(json::Reader& r) {
    auto kind = r.peek();
    if (!kind) return std::unexpected(kind.error());
    if (*kind == json::ValueKind::Null) {
        if (auto st = r.read_null(); !st) return std::unexpected(st.error());
        return std::optional<double>{};
    }
    if (*kind != json::ValueKind::Number) return std::unexpected(r.invalid_type("f64"));
    auto n = r.read_number();
    if (!n) return std::unexpected(n.error());
    return std::optional<double>(n->as_double());
}

// Reads an object member by member; `member` handles a key (returning false to skip its value).
template <class F>
json::Result<bool> read_object(json::Reader& r, std::string_view what, F&& member) {
    // The result is false when a null stood in place of the object and true when an object was
    // read to its end. A `member` that returns true must have consumed the value, and one that
    // returns false must have left it untouched, because skip_value then reads it.
    auto kind = r.peek();
    if (!kind) return std::unexpected(kind.error());
    if (*kind == json::ValueKind::Null) {
        if (auto st = r.read_null(); !st) return std::unexpected(st.error());
        return false;
    }
    if (*kind != json::ValueKind::Object) return std::unexpected(r.invalid_type(what));
    if (auto st = r.begin_object(); !st) return std::unexpected(st.error());
    for (;;) {
        auto key = r.next_key();
        if (!key) return std::unexpected(key.error());
        if (!*key) break;
        // The key gets its own storage, so `member` can still use it after reading on through `r`.
        std::string k(**key);
        auto handled = member(k);
        if (!handled) return std::unexpected(handled.error());
        if (!*handled)
            if (auto st = r.skip_value(); !st) return std::unexpected(st.error());
    }
    return true;
}

json::Result<TakeoutSidecar> read_sidecar(json::Reader& r) {
    TakeoutSidecar sc;
    // Separate flags are needed because a null leaves its field unset. With them, "geoData": null
    // followed by a second "geoData" still counts as a duplicate.
    bool seen_time = false, seen_geo = false;
    auto top = read_object(r, "struct TakeoutSidecar", [&](const std::string& key) -> json::Result<bool> {
        if (key == "photoTakenTime") {
            if (seen_time) return std::unexpected(r.error(json::msg::duplicate_field("photoTakenTime")));
            seen_time = true;
            TakeoutTime t;
            bool seen_ts = false;
            auto got = read_object(r, "struct TakeoutTime", [&](const std::string& k) -> json::Result<bool> {
                if (k != "timestamp") return false;
                if (seen_ts) return std::unexpected(r.error(json::msg::duplicate_field("timestamp")));
                seen_ts = true;
                auto v = read_opt_string(r);
                if (!v) return std::unexpected(v.error());
                t.timestamp = std::move(*v);
                return true;
            });
            if (!got) return std::unexpected(got.error());
            // A null leaves the field unset, while an empty object sets it with no timestamp
            // inside; sidecar_timestamp treats both as no time.
            if (*got) sc.photoTakenTime = std::move(t);
            return true;
        }
        if (key == "geoData") {
            if (seen_geo) return std::unexpected(r.error(json::msg::duplicate_field("geoData")));
            seen_geo = true;
            TakeoutGeo g;
            bool seen_lat = false, seen_lon = false;
            auto got = read_object(r, "struct TakeoutGeo", [&](const std::string& k) -> json::Result<bool> {
                bool is_lat = k == "latitude";
                // Other members, such as an altitude, are left for read_object to skip.
                if (!is_lat && k != "longitude") return false;
                // A reference, so that marking it below updates the flag of the coordinate at
                // hand.
                bool& seen = is_lat ? seen_lat : seen_lon;
                if (seen) return std::unexpected(r.error(json::msg::duplicate_field(k)));
                seen = true;
                auto v = read_opt_number(r);
                if (!v) return std::unexpected(v.error());
                (is_lat ? g.latitude : g.longitude) = *v;
                return true;
            });
            if (!got) return std::unexpected(got.error());
            if (*got) sc.geoData = g;
            return true;
        }
        return false;
    });
    if (!top) return std::unexpected(top.error());
    // read_object lets a null pass for nested members, but the document itself has to be an
    // object.
    if (!*top) return std::unexpected(r.error("invalid type: null, expected struct TakeoutSidecar"));
    if (auto st = r.finish(); !st) return std::unexpected(st.error());
    return sc;
}

// Reads a file descriptor through an 8 KiB buffer.
class FdSource final : public json::ByteSource {
public:
    // Only borrows the descriptor; whoever opened it closes it, after parsing has ended.
    explicit FdSource(int fd) : fd_(fd) {}
    std::expected<std::size_t, std::string> read(std::span<char> buf) override {
        for (;;) {
            ssize_t n = ::read(fd_, buf.data(), buf.size());
            if (n >= 0) return static_cast<std::size_t>(n);
            // A signal arrived before any data was read. Without the retry it would surface as a
            // failed sidecar.
            if (errno == EINTR) continue;
            return std::unexpected(std::string(std::strerror(errno)));
        }
    }

private:
    int fd_;
};

}  // namespace

// The cap sits between source and reader, so it applies to the bytes actually delivered and needs
// no file size beforehand. The overloads that take text or bytes already in memory do not pass
// through it.
std::expected<TakeoutSidecar, std::string> detail::parse_takeout_sidecar_stream(json::ByteSource& source) {
    json::LimitedSource capped(source, kSidecarMaxBytes, "a sidecar is at most 1 MiB");
    json::Reader r(capped, kSidecarChunk);
    auto sc = read_sidecar(r);
    if (!sc) return std::unexpected(sc.error().message());
    return std::move(*sc);
}

// Maps an EXIF orientation to a mirror flag and a number of quarter turns. With EXIF's meanings
// the pairs fit clockwise turns first and a left-right mirror after them: 5 is one turn and then
// the mirror, which swaps rows and columns. Swapping the two steps would turn 5 into 7. The value
// 1 and anything outside 2..8 mean no change.
std::pair<bool, std::uint8_t> orientation_transform(std::uint32_t orientation) {
    switch (orientation) {
        case 2: return {true, 0};
        case 3: return {false, 2};
        case 4: return {true, 2};
        case 5: return {true, 1};
        case 6: return {false, 1};
        case 7: return {true, 3};
        case 8: return {false, 3};
        default: return {false, 0};
    }
}

std::expected<TakeoutSidecar, ImportError> parse_takeout_sidecar(std::string_view text) {
    json::Reader r(text);
    auto sc = read_sidecar(r);
    if (!sc) return std::unexpected(ImportError::exif("takeout json: " + sc.error().message()));
    return std::move(*sc);
}

std::expected<TakeoutSidecar, ImportError> parse_takeout_sidecar(std::span<const std::uint8_t> bytes) {
    return parse_takeout_sidecar(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Reads from the descriptor's current position and leaves it open for the caller to close.
std::expected<TakeoutSidecar, std::string> parse_takeout_sidecar_fd(int fd) {
    FdSource src(fd);
    return detail::parse_takeout_sidecar_stream(src);
}

// Accepts an optional sign followed by decimal digits only. A missing or empty value, a lone sign,
// a space or a number beyond 64 bits gives no timestamp rather than an error.
std::optional<std::int64_t> sidecar_timestamp(const TakeoutSidecar& sidecar) {
    if (!sidecar.photoTakenTime || !sidecar.photoTakenTime->timestamp) return std::nullopt;
    std::string_view s = *sidecar.photoTakenTime->timestamp;
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    // Accumulate towards the negative side so that the smallest value fits.
    std::int64_t v = 0;
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        int d = c - '0';
        // Tests before multiplying, as signed overflow is undefined. Division truncates towards
        // zero, which rounds this negative bound up to the exact limit. With v at
        // -922337203685477580, a digit 8 passes and reaches the minimum, while a digit 9 moves the
        // bound to -922337203685477579 and is refused.
        if (v < (kMin + d) / 10) return std::nullopt;
        v = v * 10 - d;
    }
    if (negative) return v;
    // The minimum has no positive counterpart, so 9223372036854775808 without a minus sign is out
    // of range and negating it would overflow.
    if (v == kMin) return std::nullopt;
    return -v;
}

// The order is a preference, since read_takeout_sidecar stops at the first name that exists.
// "IMG.jpg" gives "IMG.jpg.json" and then "IMG.json".
std::vector<std::filesystem::path> sidecar_paths(const std::filesystem::path& path) {
    std::vector<std::filesystem::path> out;
    // A cloud export names the sidecar of its numbered copy "IMG(1).jpg" "IMG.jpg(1).json".
    auto own = [&out](const std::filesystem::path& picture) {
        out.emplace_back(picture.native() + ".json");
        auto name = picture.filename();
        // A false result means the name lacks a file name, stem or extension, and the caller then
        // skips the search for an edited copy's original.
        if (name.empty() || name == "..") return false;
        auto stem = picture.stem();
        if (stem.empty()) return false;
        out.push_back(picture.parent_path() / (stem.native() + ".json"));
        const std::string ext = picture.extension().native();
        if (ext.empty()) return false;
        if (auto dup = numbered(stem.native()))
            out.push_back(picture.parent_path() / (dup->first + ext + dup->second + ".json"));
        return true;
    };
    if (!own(path)) return out;
    // An edited copy "IMG-edited.jpg" has none of its own: it takes its original's, which for
    // "IMG(1)-edited.jpg" is a numbered copy's.
    constexpr std::string_view kEdited = "-edited";
    const std::string stem = path.stem().native();
    // The strict size test keeps a file named just "-edited.jpg" from yielding an empty stem.
    // These names go after the copy's own, so a sidecar of its own still wins. "IMG(1)-edited.jpg"
    // is looked up again as "IMG(1).jpg", which ends with "IMG.jpg(1).json".
    if (std::string_view s = stem; s.size() > kEdited.size() && s.ends_with(kEdited))
        own(path.parent_path() / (std::string(s.substr(0, s.size() - kEdited.size())) + path.extension().native()));
    return out;
}

std::expected<std::optional<TakeoutSidecar>, ImportError> read_takeout_sidecar(const std::filesystem::path& path) {
    for (const auto& candidate : sidecar_paths(path)) {
        // Without O_NONBLOCK, opening a pipe would wait for a writer before the type check below
        // could turn it away.
        int fd = ::open(candidate.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) {
            // Only a missing file moves on to the next name. Any other failure, such as denied
            // permission, is reported instead of passing for a picture without a sidecar.
            if (errno == ENOENT) continue;
            return std::unexpected(ImportError::io_errno(candidate, errno));
        }
        struct stat st{};
        // Checks the open descriptor and not the path, so the file examined is the one that is
        // read.
        if (::fstat(fd, &st) != 0) {
            // Saved first because close may overwrite errno.
            int err = errno;
            ::close(fd);
            return std::unexpected(ImportError::io_errno(candidate, err));
        }
        if (S_ISDIR(st.st_mode)) {
            ::close(fd);
            return std::unexpected(ImportError::io_errno(candidate, EISDIR));
        }
        // A pipe or device under a sidecar's name would block or never end.
        if (!S_ISREG(st.st_mode)) {
            ::close(fd);
            return std::unexpected(ImportError::io(candidate.string(), "not a regular file"));
        }
        auto sc = parse_takeout_sidecar_fd(fd);
        ::close(fd);
        // A malformed sidecar ends the search; later candidates are not tried in its place.
        if (!sc) return std::unexpected(ImportError::exif(candidate.string() + ": " + sc.error()));
        return std::optional<TakeoutSidecar>(std::move(*sc));
    }
    return std::optional<TakeoutSidecar>{};
}

// Gives 0 both when stat fails and for times before 1970, so callers cannot tell these cases
// apart.
std::int64_t file_mtime_seconds(const std::filesystem::path& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mtim.tv_sec < 0 ? 0 : static_cast<std::int64_t>(st.st_mtim.tv_sec);
}

std::expected<ImportMetadata, ImportError> read_metadata(const std::filesystem::path& path,
                                                         std::span<const std::uint8_t> bytes) {
    auto sidecar = read_takeout_sidecar(path);
    if (!sidecar) return std::unexpected(sidecar.error());
    return read_metadata_with_sidecar(path, bytes, *sidecar);
}

// The picture's content comes from `bytes`; `path` serves only to find the modification time.
// Unlike in file_mtime_seconds, a failing stat is an error here, so a file that has vanished is
// reported.
std::expected<ImportMetadata, ImportError> read_metadata_with_sidecar(const std::filesystem::path& path,
                                                                      std::span<const std::uint8_t> bytes,
                                                                      const std::optional<TakeoutSidecar>& sidecar) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return std::unexpected(ImportError::io_errno(path, errno));
    std::int64_t fallback = st.st_mtim.tv_sec < 0 ? 0 : static_cast<std::int64_t>(st.st_mtim.tv_sec);
    return exif::read_exif(bytes, sidecar, fallback);
}

}  // namespace pixorafe::ingest
