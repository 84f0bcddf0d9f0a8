#include "pixorafe/ingest/sources.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "common/private_dir.hpp"
#include "pixorafe/ingest/hash.hpp"
#include "sidecar_stream.hpp"
#include "encoding/utf8.hpp"

namespace pixorafe::ingest {
namespace {

constexpr std::size_t kReadChunk = 64 * 1024;
// The unit in which a staged copy skips zeros: one file system block.
constexpr std::size_t kStagePage = 4096;

bool all_zero(const std::uint8_t* p, std::size_t n) { return n == 0 || (p[0] == 0 && std::memcmp(p, p + 1, n - 1) == 0); }

constexpr std::size_t kInitialEntryBuffer = 16 * 1024 * 1024;

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

struct OpenedFile {
    Fd fd;
    struct stat st {};
};

// Opens a regular file for reading without ever blocking on a pipe or device; without
// `follow_links`, a link in the path's place fails to open.
std::expected<OpenedFile, ImportError> open_regular(const std::filesystem::path& path, bool follow_links = true) {
    OpenedFile f;
    f.fd = Fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | (follow_links ? 0 : O_NOFOLLOW)));
    if (f.fd.get() < 0) return std::unexpected(ImportError::io_errno(path, errno));
    if (::fstat(f.fd.get(), &f.st) != 0) return std::unexpected(ImportError::io_errno(path, errno));
    if (S_ISDIR(f.st.st_mode)) return std::unexpected(ImportError::io_errno(path, EISDIR));
    if (!S_ISREG(f.st.st_mode)) return std::unexpected(ImportError::io(path.string(), "not a regular file"));
    return f;
}

std::int64_t mtime_of(const struct stat& st) { return st.st_mtim.tv_sec < 0 ? 0 : st.st_mtim.tv_sec; }

bool ascii_iequal(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

std::string_view last_component(std::string_view name) {
    while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
    auto pos = name.rfind('/');
    return pos == std::string_view::npos ? name : name.substr(pos + 1);
}

bool has_extension(std::string_view name, std::string_view ext) {
    auto e = extension_of(name);
    return e && ascii_iequal(*e, ext);
}

std::string display_text(const std::filesystem::path& p) { return encoding::utf8::lossy(std::string_view(p.native())); }

std::optional<std::string> file_name_text(const std::filesystem::path& p) {
    auto name = p.filename();
    if (name.empty()) return std::nullopt;
    return encoding::utf8::lossy(std::string_view(name.native()));
}

// A name up to its last "/".
std::string folder_part(std::string_view name) {
    auto pos = name.rfind('/');
    return pos == std::string_view::npos ? std::string() : std::string(name.substr(0, pos));
}

// The folder a sidecar index entry belongs to. Folders are told apart by their exact bytes where the
// name's text replaced invalid ones, so that two folders whose names differ only there stay apart;
// valid text is the same either way, and invalid bytes never equal any text.
std::string entry_folder(const ziparchive::Entry& e) {
    if (!e.utf8_flag) return folder_part(e.name);
    std::string raw = e.raw_name;
    if (e.from_windows()) std::replace(raw.begin(), raw.end(), '\\', '/');  // as in the entry's name
    return folder_part(raw);
}

std::string disk_folder(const std::filesystem::path& p) { return p.parent_path().native(); }

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// An archive opened on a descriptor of our own, so that failures to open it name its path.
struct ArchiveFile {
    Fd fd;
    std::optional<ziparchive::Archive> archive;
};

std::expected<ArchiveFile, ImportError> open_archive(const std::filesystem::path& path,
                                                     std::uint64_t max_entries = 10'000'000) {
    auto f = open_regular(path);
    if (!f) return std::unexpected(f.error());
    ArchiveFile a;
    a.fd = std::move(f->fd);
    ziparchive::Limits limits;
    limits.max_entries = std::max<std::uint64_t>(max_entries, 1);
    auto archive = ziparchive::Archive::open_fd(a.fd.get(), limits);
    if (!archive) {
        if (archive.error().kind() == ziparchive::ErrorKind::Io)
            return std::unexpected(ImportError::io(path.string(), archive.error().message()));
        return std::unexpected(ImportError::zip(archive.error().message()));
    }
    a.archive.emplace(std::move(*archive));
    return a;
}

// An entry's data as a JSON byte source; remembers a failure of the entry itself.
class EntrySource final : public json::ByteSource {
public:
    explicit EntrySource(ziparchive::EntryReader& r) : r_(r) {}
    std::expected<std::size_t, std::string> read(std::span<char> buf) override {
        auto n = r_.read(std::as_writable_bytes(buf));
        if (!n) {
            failure_ = n.error().message();
            return std::unexpected(*failure_);
        }
        return *n;
    }
    const std::optional<std::string>& failure() const { return failure_; }

private:
    ziparchive::EntryReader& r_;
    std::optional<std::string> failure_;
};

// Reads an entry to its end (sizes and CRC-32 checked), feeding the bytes to `sha` when given.
std::expected<void, std::string> drain(ziparchive::EntryReader& r, hash::Sha256* sha) {
    std::vector<std::byte> buf(kReadChunk);
    for (;;) {
        auto n = r.read(buf);
        if (!n) return std::unexpected(n.error().message());
        if (*n == 0) return {};
        if (sha) sha->update(std::span(reinterpret_cast<const std::uint8_t*>(buf.data()), *n));
    }
}

// Reads a stream to its end into memory: up to the expected size in place (the first allocation at
// most `initial` bytes), anything beyond through a small probe buffer.
template <class Read>
auto read_all(std::uint64_t expected_size, std::size_t initial, Read&& read)
    -> std::expected<std::vector<std::uint8_t>, typename std::invoke_result_t<Read, std::span<std::uint8_t>>::error_type> {
    std::vector<std::uint8_t> bytes;
    const auto expected = static_cast<std::size_t>(std::min<std::uint64_t>(expected_size, SIZE_MAX / 2));
    bytes.resize(std::min(expected, initial));
    std::size_t used = 0;
    std::uint8_t probe[4096];
    for (;;) {
        std::span<std::uint8_t> into;
        bool probing = false;
        if (used == bytes.size()) {
            if (bytes.size() < expected) {
                bytes.resize(std::min(expected, std::max({used * 2, kReadChunk, used + 1})));
                into = std::span(bytes.data() + used, bytes.size() - used);
            } else {
                into = std::span(probe, sizeof probe);
                probing = true;
            }
        } else {
            into = std::span(bytes.data() + used, bytes.size() - used);
        }
        auto n = read(into);
        if (!n) return std::unexpected(n.error());
        if (*n == 0) break;
        if (probing) bytes.insert(bytes.end(), probe, probe + *n);
        used += *n;
    }
    bytes.resize(used);
    return bytes;
}

struct KeptEntry {
    ziparchive::Entry entry;
    std::string display;
    std::string sha256;
};

}  // namespace

void SidecarIndex::insert(std::string folder, std::string key, TakeoutSidecar sidecar) {
    map_.insert_or_assign(std::make_pair(std::move(folder), std::move(key)), std::move(sidecar));
}

const TakeoutSidecar* SidecarIndex::find(std::string_view folder, std::string_view key) const {
    auto it = map_.find(std::make_pair(std::string(folder), std::string(key)));
    return it == map_.end() ? nullptr : &it->second;
}

std::optional<std::string> extension_of(std::string_view name) {
    std::string_view last = last_component(name);
    if (last == "..") return std::nullopt;
    auto pos = last.rfind('.');
    if (pos == std::string_view::npos || pos == 0) return std::nullopt;
    return std::string(last.substr(pos + 1));
}

bool is_image_path(std::string_view path) {
    for (std::string_view ext : {"jpg", "jpeg", "png", "avif", "heic", "heif"})
        if (has_extension(path, ext)) return true;
    return false;
}

bool is_image_path(const std::filesystem::path& path) { return is_image_path(std::string_view(path.native())); }

std::vector<std::string> sidecar_keys(std::string_view name) {
    std::string base = encoding::utf8::lossy(last_component(name));
    if (base == "/") base.clear();
    if (base.size() >= 5 && base.ends_with(".json")) base.resize(base.size() - 5);
    std::vector<std::string> keys{base};
    if (!base.empty()) {
        std::string stem = base;
        if (base != "..") {
            auto pos = base.rfind('.');
            if (pos != std::string::npos && pos != 0) stem = base.substr(0, pos);
        }
        keys.push_back(std::move(stem));
    }
    return keys;
}

namespace {

// A name's text before its extension and its extension with the dot (".jpg"); no extension: the
// whole name and an empty text.
std::pair<std::string, std::string> split_extension(std::string_view name) {
    auto ext = extension_of(name);
    if (!ext) return {std::string(name), std::string()};
    return {std::string(name.substr(0, name.size() - ext->size() - 1)), "." + *ext};
}

}  // namespace

std::optional<std::pair<std::string, std::string>> numbered(std::string_view base) {
    if (!base.ends_with(')')) return std::nullopt;
    auto open = base.rfind('(');
    if (open == std::string_view::npos || open == 0 || open + 2 >= base.size()) return std::nullopt;
    for (char ch : base.substr(open + 1, base.size() - open - 2))
        if (ch < '0' || ch > '9') return std::nullopt;
    return std::make_pair(std::string(base.substr(0, open)), std::string(base.substr(open)));
}

std::vector<std::string> sidecar_index_keys(std::string_view sidecar_name) {
    auto keys = sidecar_keys(sidecar_name);
    auto dup = numbered(keys.front());
    if (!dup) return keys;
    // The original's name is the numbered text itself ("IMG.jpg") or, after a metadata suffix, its stem.
    for (const auto& original : sidecar_keys(dup->first)) {
        if (!is_image_path(std::string_view(original))) continue;
        auto [stem, ext] = split_extension(original);
        return sidecar_keys(stem + dup->second + ext);
    }
    return keys;
}

std::vector<std::string> picture_sidecar_keys(std::string_view picture_name) {
    auto keys = sidecar_keys(picture_name);
    auto [stem, ext] = split_extension(keys.front());
    constexpr std::string_view kEdited = "-edited";
    if (stem.size() > kEdited.size() && stem.ends_with(kEdited))
        for (auto& k : sidecar_keys(stem.substr(0, stem.size() - kEdited.size()) + ext)) keys.push_back(std::move(k));
    return keys;
}

std::optional<TakeoutSidecar> find_sidecar(std::string_view folder, std::span<const std::string> keys,
                                           const SidecarIndex& index) {
    for (const auto& k : keys)
        if (const TakeoutSidecar* s = index.find(folder, k)) return *s;
    return std::nullopt;
}

std::expected<void, ImportError> walk_folder(const std::filesystem::path& folder,
                                             std::vector<std::filesystem::path>& out) {
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return std::unexpected(ImportError::io_errno(folder, errno));
    struct Item {
        std::filesystem::path path;
        bool is_dir;
    };
    std::vector<Item> items;
    for (;;) {
        errno = 0;
        struct dirent* e = ::readdir(dir);
        if (!e) {
            if (errno != 0) {
                int err = errno;
                ::closedir(dir);
                return std::unexpected(ImportError::io_errno(folder, err));
            }
            break;
        }
        std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        unsigned char type = e->d_type;
        if (type == DT_UNKNOWN) {
            struct stat st{};
            if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                int err = errno;
                ::closedir(dir);
                return std::unexpected(ImportError::io_errno(folder, err));
            }
            type = S_ISLNK(st.st_mode) ? DT_LNK : S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_FIFO;
        }
        if (type == DT_DIR) items.push_back({folder / e->d_name, true});
        else if (type == DT_REG) items.push_back({folder / e->d_name, false});
        // Links are not followed; pipes, sockets and devices are no pictures and could block a read.
    }
    ::closedir(dir);
    for (auto& item : items) {
        if (item.is_dir) {
            if (auto st = walk_folder(item.path, out); !st) return st;
        } else {
            out.push_back(std::move(item.path));
        }
    }
    return {};
}

namespace {

// Reads an archive's candidates; `parts`, when given, also receives every sidecar of the archive.
std::expected<void, ImportError> read_zip(const std::filesystem::path& path, const ImportLimits& limits,
                                          std::vector<ImportCandidate>& out, const common::Clock& clock,
                                          SidecarIndex* parts) {
    auto opened = open_archive(path, limits.max_entries);
    if (!opened) return std::unexpected(opened.error());
    const ziparchive::Archive& archive = *opened->archive;
    const std::string archive_text = display_text(path);

    // The entry cap rests on the count of the end records: nothing of the directory is read beyond it.
    if (archive.entry_count() > limits.max_entries)
        return std::unexpected(
            ImportError::zip(fmt::format("zip has {} entries, cap is {}", archive.entry_count(), limits.max_entries)));
    auto entries = archive.entries();
    if (!entries) {
        if (entries.error().kind() == ziparchive::ErrorKind::Io)
            return std::unexpected(ImportError::io(path.string(), entries.error().message()));
        return std::unexpected(ImportError::zip(entries.error().message()));
    }

    SidecarIndex index;
    std::vector<KeptEntry> kept;
    std::uint64_t total = 0;
    for (const auto& e : *entries) {
        auto reader = archive.open_entry(e);
        if (!reader) return std::unexpected(ImportError::zip(reader.error().message()));
        if (e.is_directory || e.is_symlink) continue;
        total = saturating_add(total, e.uncompressed_size);
        if (total > limits.max_bytes)
            return std::unexpected(ImportError::zip(fmt::format("zip uncompressed bytes exceed cap {}", limits.max_bytes)));

        std::string display = archive_text + "!/" + e.name;
        if (has_extension(e.name, "json")) {
            EntrySource src(*reader);
            auto sc = detail::parse_takeout_sidecar_stream(src);
            if (src.failure()) return std::unexpected(ImportError::io(path.string(), *src.failure()));
            if (auto st = drain(*reader, nullptr); !st) return std::unexpected(ImportError::io(path.string(), st.error()));
            if (sc)
                for (auto& key : sidecar_index_keys(e.name)) {
                    if (parts) parts->insert(entry_folder(e), key, *sc);
                    index.insert(entry_folder(e), std::move(key), *sc);
                }
        } else if (is_image_path(std::string_view(e.name))) {
            hash::Sha256 sha;
            if (auto st = drain(*reader, &sha); !st) return std::unexpected(ImportError::io(path.string(), st.error()));
            kept.push_back({e, std::move(display), sha.finish_hex()});
        } else {
            if (auto st = drain(*reader, nullptr); !st) return std::unexpected(ImportError::io(path.string(), st.error()));
        }
    }

    const std::int64_t now = std::max<std::int64_t>(clock.unix_seconds(), 0);
    for (auto& k : kept) {
        ImportCandidate c;
        auto keys = picture_sidecar_keys(k.entry.name);
        c.sidecar = find_sidecar(entry_folder(k.entry), keys, index);
        c.path = std::move(k.display);
        c.file = path;
        std::string_view last = last_component(k.entry.name);
        if (!last.empty() && last != "/") c.file_name = std::string(last);
        c.fallback_time = now;
        c.archive_entry = ArchiveEntryRef{std::move(k.entry), std::move(k.sha256)};
        out.push_back(std::move(c));
    }
    return {};
}

}  // namespace

std::expected<void, ImportError> import_zip(const std::filesystem::path& path, const ImportLimits& limits,
                                            std::vector<ImportCandidate>& out, const common::Clock& clock) {
    return read_zip(path, limits, out, clock, nullptr);
}

namespace {

// The export an archive is a part of: its folder and its name without the part number, for
// "…/takeout-20200101T000000Z-001.zip" "…/takeout-20200101T000000Z"; none for a name without a
// part number ("-" and digits before ".zip").
std::optional<std::string> export_of_part(const std::filesystem::path& archive) {
    const std::string name = archive.filename().native();
    if (name.size() < 4 || !has_extension(std::string_view(name), "zip")) return std::nullopt;
    const std::string_view stem = std::string_view(name).substr(0, name.size() - 4);
    std::size_t digits = 0;
    while (digits < stem.size() && stem[stem.size() - 1 - digits] >= '0' && stem[stem.size() - 1 - digits] <= '9')
        ++digits;
    if (digits == 0 || digits + 1 >= stem.size() || stem[stem.size() - 1 - digits] != '-') return std::nullopt;
    return (archive.parent_path() / std::string(stem.substr(0, stem.size() - 1 - digits))).native();
}

// The sidecar a folder's walk would pair with the picture, for a picture imported alone whose
// sidecar has none of the names tried beside it: an export's "IMG.jpg.supplemental-metadata.json"
// (cut short in long names), or a numbered copy's form of it. As in a folder, a file that is no
// sidecar is passed over, and of several, the last by name wins.
std::optional<TakeoutSidecar> folder_sidecar(const std::filesystem::path& picture) {
    const auto keys = picture_sidecar_keys(std::string_view(picture.filename().native()));
    const std::filesystem::path folder = picture.parent_path();
    DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
    if (!dir) return std::nullopt;
    std::vector<std::string> names;
    while (const struct dirent* e = ::readdir(dir)) {
        std::string_view name = e->d_name;
        if (!has_extension(name, "json")) continue;
        const auto filed = sidecar_index_keys(name);
        if (std::find_first_of(filed.begin(), filed.end(), keys.begin(), keys.end()) != filed.end())
            names.emplace_back(name);
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    SidecarIndex index;
    for (const auto& name : names) {
        const auto f = folder / name;
        auto opened = open_regular(f, false);
        if (!opened) continue;
        auto sc = parse_takeout_sidecar_fd(opened->fd.get());
        if (!sc) continue;
        for (auto& key : sidecar_index_keys(name)) index.insert(disk_folder(f), key, *sc);
    }
    return find_sidecar(disk_folder(picture), keys, index);
}

// A picture on disk as a candidate: opened now (its errors end the import), read when processed.
std::expected<ImportCandidate, ImportError> disk_candidate(const std::filesystem::path& path, bool follow_links) {
    auto f = open_regular(path, follow_links);
    if (!f) return std::unexpected(f.error());
    ImportCandidate c;
    c.follow_links = follow_links;
    c.path = display_text(path);
    c.file = path;
    c.file_name = file_name_text(path);
    c.fallback_time = mtime_of(f->st);
    return c;
}

}  // namespace

std::expected<std::vector<ImportCandidate>, ImportError> collect_candidates(const std::filesystem::path& path,
                                                                            const ImportLimits& limits,
                                                                            const common::Clock& clock) {
    std::vector<ImportCandidate> out;
    struct stat st{};
    if (::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
        if (has_extension(std::string_view(path.native()), "zip")) {
            if (auto r = import_zip(path, limits, out, clock); !r) return std::unexpected(r.error());
        } else if (is_image_path(path)) {
            auto c = disk_candidate(path, true);
            if (!c) return std::unexpected(c.error());
            auto sidecar = read_takeout_sidecar(path);
            if (!sidecar) return std::unexpected(sidecar.error());
            c->sidecar = std::move(*sidecar);
            if (!c->sidecar) c->sidecar = folder_sidecar(path);
            out.push_back(std::move(*c));
        }
        return out;
    }

    std::vector<std::filesystem::path> files;
    if (auto r = walk_folder(path, files); !r) return std::unexpected(r.error());

    SidecarIndex index;
    for (const auto& f : files) {
        if (!has_extension(std::string_view(f.native()), "json")) continue;
        auto opened = open_regular(f);
        if (!opened) continue;
        auto sc = parse_takeout_sidecar_fd(opened->fd.get());
        if (!sc) continue;
        for (auto& key : sidecar_index_keys(std::string_view(f.filename().native()))) index.insert(disk_folder(f), key, *sc);
    }

    // A large export is split into several archives, a picture in one and its sidecar possibly in
    // another: an archive entry left without a sidecar of its own archive takes one of the same
    // folder from the other parts of its export, the archives beside it whose names differ only in
    // the part number ("takeout-…-001.zip", "-002.zip"). Other archives lend nothing: a picture
    // named like one of another export must not take that one's time and place.
    std::map<std::string, SidecarIndex, std::less<>> exports;
    std::vector<std::pair<std::size_t, const SidecarIndex*>> unpaired;
    for (const auto& f : files) {
        if (is_image_path(f)) {
            auto c = disk_candidate(f, false);
            if (!c) return std::unexpected(c.error());
            auto keys = picture_sidecar_keys(std::string_view(f.filename().native()));
            c->sidecar = find_sidecar(disk_folder(f), keys, index);
            out.push_back(std::move(*c));
        } else if (has_extension(std::string_view(f.native()), "zip")) {
            const std::size_t first = out.size();
            SidecarIndex* parts = nullptr;
            if (auto name = export_of_part(f)) parts = &exports[*name];
            if (auto r = read_zip(f, limits, out, clock, parts); !r) return std::unexpected(r.error());
            if (parts)
                for (std::size_t i = first; i < out.size(); ++i)
                    if (!out[i].sidecar) unpaired.emplace_back(i, parts);
        }
    }
    for (auto [i, parts] : unpaired) {
        const auto& entry = out[i].archive_entry->entry;
        out[i].sidecar = find_sidecar(entry_folder(entry), picture_sidecar_keys(entry.name), *parts);
    }
    return out;
}

std::expected<common::process::UniqueFd, ImportError> open_regular_file(const std::filesystem::path& path,
                                                                        bool follow_links) {
    auto f = open_regular(path, follow_links);
    if (!f) return std::unexpected(f.error());
    return common::process::UniqueFd(f->fd.release());
}

std::expected<std::vector<std::uint8_t>, ImportError> read_whole_file(const std::filesystem::path& path) {
    auto f = open_regular(path);
    if (!f) return std::unexpected(f.error());
    const int fd = f->fd.get();
    return read_all(static_cast<std::uint64_t>(f->st.st_size), SIZE_MAX,
                    [&](std::span<std::uint8_t> into) -> std::expected<std::size_t, ImportError> {
                        for (;;) {
                            ssize_t n = ::read(fd, into.data(), into.size());
                            if (n >= 0) return static_cast<std::size_t>(n);
                            if (errno != EINTR) return std::unexpected(ImportError::io_errno(path, errno));
                        }
                    });
}

ScratchFile& ScratchFile::operator=(ScratchFile&& o) noexcept {
    if (this != &o) {
        ScratchFile gone(std::move(*this));
        path_ = std::exchange(o.path_, {});
    }
    return *this;
}

ScratchFile::~ScratchFile() {
    if (path_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
}

namespace {

// Reads from the start of a file until its end or `cap` bytes, whichever comes first; `hint` is the
// expected size.
std::expected<std::vector<std::uint8_t>, ImportError> read_up_to(int fd, std::uint64_t hint, std::size_t cap,
                                                                 const std::filesystem::path& path) {
    std::vector<std::uint8_t> b(static_cast<std::size_t>(
        std::min<std::uint64_t>(std::max<std::uint64_t>(hint, kReadChunk), cap)));
    std::size_t used = 0;
    while (used < cap) {
        if (used == b.size()) b.resize(std::min(cap, b.size() * 2));
        ssize_t n = ::pread(fd, b.data() + used, b.size() - used, static_cast<off_t>(used));
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(ImportError::io_errno(path, errno));
        }
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
    }
    b.resize(used);
    return b;
}

std::string sha256_of(std::span<const std::uint8_t> bytes) {
    hash::Sha256 sha;
    sha.update(bytes);
    return sha.finish_hex();
}

// A suffix for a staged copy, so that ffmpeg sees the entry's kind of file: ".jpg" and the like.
std::string staged_suffix(std::string_view name) {
    auto ext = extension_of(name);
    if (!ext || ext->empty() || ext->size() > 8) return {};
    for (char ch : *ext)
        if (!((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9'))) return {};
    return "." + *ext;
}

}  // namespace

struct CandidateLoader::OpenArchive {
    std::filesystem::path path;
    ArchiveFile file;
};

CandidateLoader::CandidateLoader(std::uint64_t in_memory_limit)
    : in_memory_limit_(std::min<std::uint64_t>(in_memory_limit, SIZE_MAX / 4)) {}
CandidateLoader::~CandidateLoader() = default;

std::expected<LoadedPicture, ImportError> CandidateLoader::load(const ImportCandidate& c) {
    const auto limit = static_cast<std::size_t>(in_memory_limit_);
    const std::size_t head = LARGE_PICTURE_HEAD;
    LoadedPicture out;
    if (!c.archive_entry) {
        auto f = open_regular(c.file, c.follow_links);
        if (!f) return std::unexpected(f.error());
        const auto size = static_cast<std::uint64_t>(f->st.st_size);
        if (size <= limit) {
            auto bytes = read_up_to(f->fd.get(), size, limit + 1, c.file);
            if (!bytes) return std::unexpected(bytes.error());
            if (bytes->size() <= limit) {
                out.size = bytes->size();
                out.bytes = std::move(*bytes);
                out.sha256 = sha256_of(out.bytes);
                return out;
            }
            // Grown past the limit since it was listed: taken like any large file.
        }
        auto bytes = read_up_to(f->fd.get(), head, head, c.file);
        if (!bytes) return std::unexpected(bytes.error());
        out.bytes = std::move(*bytes);
        out.file = c.file;
        out.size = size;
        return out;
    }

    if (!open_ || open_->path != c.file) {
        open_.reset();
        auto a = open_archive(c.file);
        if (!a) return std::unexpected(a.error());
        open_ = std::make_unique<OpenArchive>(OpenArchive{c.file, std::move(*a)});
    }
    const auto& entry = c.archive_entry->entry;
    auto reader = open_->file.archive->open_entry(entry);
    if (!reader) return std::unexpected(ImportError::zip(reader.error().message()));
    if (entry.uncompressed_size <= limit) {
        auto bytes = read_all(entry.uncompressed_size, kInitialEntryBuffer,
                              [&](std::span<std::uint8_t> into) -> std::expected<std::size_t, ImportError> {
                                  auto n = reader->read(std::as_writable_bytes(into));
                                  if (!n) return std::unexpected(ImportError::io(c.file.string(), n.error().message()));
                                  return *n;
                              });
        if (!bytes) return std::unexpected(bytes.error());
        out.size = bytes->size();
        out.bytes = std::move(*bytes);
        out.sha256 = sha256_of(out.bytes);
        return out;
    }

    // Too large to hold: copied to a scratch file, which ffmpeg reads and the original is stored from
    // (the store checks it against the hash taken when the archive was read).
    auto staged = common::private_temp_file("entry-", staged_suffix(entry.name));
    if (!staged) return std::unexpected(ImportError::io(c.file.string(), staged.error()));
    out.staged = ScratchFile(*staged);
    Fd fd(::open(staged->c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW));
    if (fd.get() < 0) return std::unexpected(ImportError::io_errno(*staged, errno));
    std::vector<std::byte> buf(1u << 20);
    std::uint64_t total = 0;
    std::uint64_t hole = 0;  // zeros read but not yet written
    hash::Sha256 sha;
    for (;;) {
        auto n = reader->read(buf);
        if (!n) return std::unexpected(ImportError::io(c.file.string(), n.error().message()));
        if (*n == 0) break;
        const auto* data = reinterpret_cast<const std::uint8_t*>(buf.data());
        sha.update(std::span(data, *n));
        if (out.bytes.size() < head) {
            const std::size_t take = std::min(head - out.bytes.size(), *n);
            out.bytes.insert(out.bytes.end(), data, data + take);
        }
        // Pages of zeros are skipped rather than written, so the copy has holes where the entry has
        // long runs of zeros (it reads back the same, and a mostly empty entry costs no disk writes).
        for (std::size_t at = 0; at < *n;) {
            const std::size_t len = std::min(kStagePage, *n - at);
            if (all_zero(data + at, len)) {
                hole += len;
                at += len;
                continue;
            }
            std::size_t end = at + len;
            while (end < *n && !all_zero(data + end, std::min(kStagePage, *n - end)))
                end += std::min(kStagePage, *n - end);
            if (hole != 0) {
                if (::lseek(fd.get(), static_cast<off_t>(hole), SEEK_CUR) < 0)
                    return std::unexpected(ImportError::io_errno(*staged, errno));
                hole = 0;
            }
            for (std::size_t done = at; done < end;) {
                ssize_t w = ::write(fd.get(), data + done, end - done);
                if (w < 0) {
                    if (errno == EINTR) continue;
                    return std::unexpected(ImportError::io_errno(*staged, errno));
                }
                done += static_cast<std::size_t>(w);
            }
            at = end;
        }
        total += *n;
    }
    // Zeros at the end: the size is set, the hole reads as zeros.
    if (hole != 0 && ::ftruncate(fd.get(), static_cast<off_t>(total)) != 0)
        return std::unexpected(ImportError::io_errno(*staged, errno));
    if (::close(fd.get()) != 0) {
        int err = errno;
        (void)fd.release();
        return std::unexpected(ImportError::io_errno(*staged, err));
    }
    (void)fd.release();
    out.file = *staged;
    out.size = total;
    out.sha256 = sha.finish_hex();
    return out;
}

}  // namespace pixorafe::ingest
