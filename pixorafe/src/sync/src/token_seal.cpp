/*
 * Encrypts a remote token for storage with AES-256-GCM under a key kept in a file of the user's
 * data directory, and decrypts it again. A sealed value is SEALED_TOKEN_PREFIX followed by the
 * base64 of nonce, ciphertext and tag, so all that opening needs besides the key travels with it.
 * Sealing may create the key file on first use; unsealing only reads an existing one. Stored
 * values without the prefix pass through unsealing unchanged. Failures come back as text in
 * std::expected.
 */
#include "pixorafe/sync/replica/token_seal.hpp"

#include "common/durable.hpp"
#include "common/private_dir.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace pixorafe::sync::replica {

namespace fs = std::filesystem;

namespace {

// Also the exact size of the key file: read_key rejects a file of any other length.
constexpr std::size_t kKeyLen = 32;
// The nonce and tag lengths fix the layout of a sealed value: a 40-byte token takes 12 + 40 + 16 =
// 68 bytes before base64. Changing either one makes values already stored fail to open.
constexpr std::size_t kNonceLen = 12;
constexpr std::size_t kTagLen = 16;
// Binds a sealed value to its purpose: the same key could seal other things later.
constexpr std::string_view kAad = "pixora remote_token v1";

using Key = std::array<unsigned char, kKeyLen>;

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// Reads errno, so it must run before another call can change it.
std::string errno_text(std::string_view what, const fs::path& p) {
    return fmt::format("{} {}: {}", what, p.string(), std::strerror(errno));
}

// Takes XDG_DATA_HOME, then HOME, then the passwd entry of the effective user. A relative
// XDG_DATA_HOME is ignored, since the key's place would then depend on the working directory.
// Nothing is created here.
std::expected<fs::path, std::string> key_dir() {
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/') return fs::path(xdg) / "pixora";
    const char* home = std::getenv("HOME");
    std::string home_dir = (home && *home) ? home : "";
    if (home_dir.empty()) {
        if (const passwd* pw = ::getpwuid(::geteuid()); pw && pw->pw_dir) home_dir = pw->pw_dir;
    }
    if (home_dir.empty()) return std::unexpected(std::string("no home directory for the token key"));
    return fs::path(home_dir) / ".local" / "share" / "pixora";
}

// Reads the key, checking that it is a regular file of ours that nobody else can read.
std::expected<std::optional<Key>, std::string> read_key(const fs::path& path) {
    // O_NOFOLLOW refuses a symbolic link as the last path component. The checks below go through
    // the open descriptor, so they describe the very file that is then read.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // A missing file is an empty optional, not an error: load_key creates a key only in this
        // case, and any other trouble with the file stops it.
        if (errno == ENOENT) return std::optional<Key>{};
        return std::unexpected(errno_text("cannot open", path));
    }
    struct stat st {};
    std::expected<std::optional<Key>, std::string> out = std::optional<Key>{};
    if (::fstat(fd, &st) != 0) {
        out = std::unexpected(errno_text("cannot stat", path));
    } else if (!S_ISREG(st.st_mode)) {
        out = std::unexpected(fmt::format("{} is not a regular file", path.string()));
    } else if (st.st_uid != ::geteuid()) {
        out = std::unexpected(fmt::format("{} is owned by another user", path.string()));
    } else if ((st.st_mode & 0077) != 0) {
        out = std::unexpected(fmt::format("{} is accessible by other users", path.string()));
    } else if (st.st_size != static_cast<off_t>(kKeyLen)) {
        out = std::unexpected(fmt::format("{} does not hold a key", path.string()));
    } else {
        Key k{};
        std::size_t got = 0;
        // One read may return less than asked. An error or an early end of file leaves got short,
        // which is reported below.
        while (got < kKeyLen) {
            ssize_t n = ::read(fd, k.data() + got, kKeyLen - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        if (got != kKeyLen) out = std::unexpected(fmt::format("cannot read {}", path.string()));
        else out = std::optional<Key>(k);
    }
    ::close(fd);
    return out;
}

// Writes a fresh key under a temporary name and links it into place, so that two
// processes creating the key at once end up with one key and nobody sees a half file.
std::expected<void, std::string> create_key(const fs::path& dir, const fs::path& path) {
    Key k{};
    if (RAND_bytes(k.data(), static_cast<int>(k.size())) != 1)
        return std::unexpected(std::string("no random bytes for the token key"));
    // mkostemp replaces the X's in place, so templ holds the real name afterwards. The file shares
    // the key's directory because a hard link cannot cross file systems.
    std::string templ = (dir / "token.key.XXXXXX").string();
    int fd = ::mkostemp(templ.data(), O_CLOEXEC);  // mode 0600
    if (fd < 0) return std::unexpected(errno_text("cannot create a key file in", dir));
    bool ok = ::fchmod(fd, 0600) == 0;
    std::size_t put = 0;
    while (ok && put < k.size()) {
        ssize_t n = ::write(fd, k.data() + put, k.size() - put);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) ok = false;
        else put += static_cast<std::size_t>(n);
    }
    // The bytes must reach the disk before the final name exists, or a crash could leave token.key
    // without its contents.
    ok = ok && ::fsync(fd) == 0;
    ::close(fd);
    OPENSSL_cleanse(k.data(), k.size());
    if (!ok) {
        ::unlink(templ.c_str());
        return std::unexpected(fmt::format("cannot write the token key in {}", dir.string()));
    }
    // link fails with EEXIST when the name is taken, where rename would replace another process's
    // key and leave the tokens sealed with it unopenable. EEXIST therefore counts as success, and
    // the caller reads whichever key won.
    int rc = ::link(templ.c_str(), path.c_str());
    // Saved because the unlink may change errno.
    int err = errno;
    ::unlink(templ.c_str());
    if (rc != 0 && err != EEXIST) {
        errno = err;
        return std::unexpected(errno_text("cannot create", path));
    }
    if (rc == 0) {
        // Tokens sealed from now on open only with this key: its name must outlive a power loss.
        if (!common::sync_to_disk(dir)) return std::unexpected(fmt::format("cannot write the token key in {}", dir.string()));
    }
    return {};
}

std::expected<Key, std::string> load_key(bool create) {
    auto dir = key_dir();
    if (!dir) return std::unexpected(dir.error());
    fs::path path = *dir / "token.key";
    auto k = read_key(path);
    if (!k) return std::unexpected(k.error());
    if (*k) return **k;
    // When unsealing, a fresh key would be useless: it could not open a value sealed earlier.
    if (!create) return std::unexpected(fmt::format("no token key at {}", path.string()));
    std::error_code ec;
    fs::create_directories(dir->parent_path(), ec);
    if (ec) return std::unexpected(fmt::format("cannot create {}: {}", dir->parent_path().string(), ec.message()));
    if (auto d = common::ensure_private_dir(*dir); !d) return std::unexpected(d.error());
    if (auto c = create_key(*dir, path); !c) return std::unexpected(c.error());
    // Read back instead of using the generated bytes, since another process may have linked its
    // key first.
    k = read_key(path);
    if (!k) return std::unexpected(k.error());
    if (!*k) return std::unexpected(fmt::format("no token key at {}", path.string()));
    return **k;
}

// EVP_EncodeBlock also writes a terminating NUL, hence the extra byte: 68 bytes give 4 * (70 / 3)
// = 92 characters in a buffer of 93, and the resize drops the NUL.
std::string base64_encode(const std::vector<unsigned char>& in) {
    std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), in.data(), static_cast<int>(in.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

std::optional<std::vector<unsigned char>> base64_decode(std::string_view in) {
    if (in.empty() || in.size() % 4 != 0) return std::nullopt;
    std::vector<unsigned char> out(in.size() / 4 * 3);
    int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
    if (n < 0) return std::nullopt;
    // EVP_DecodeBlock counts padding as zero bytes in its result. 92 characters ending in one '='
    // decode to 69, so one is taken off to get the 68 real bytes.
    std::size_t pad = 0;
    if (in.back() == '=') ++pad;
    if (in.size() >= 2 && in[in.size() - 2] == '=') ++pad;
    out.resize(static_cast<std::size_t>(n) - pad);
    return out;
}

}  // namespace

std::expected<fs::path, std::string> token_key_path() {
    auto dir = key_dir();
    if (!dir) return std::unexpected(dir.error());
    return *dir / "token.key";
}

bool is_sealed_token(std::string_view stored) { return stored.starts_with(SEALED_TOKEN_PREFIX); }

// Each call draws a new random nonce, so sealing the same token twice gives different text. GCM
// must not see a nonce twice under one key.
std::expected<std::string, std::string> seal_token(std::string_view token) {
    auto key = load_key(true);
    if (!key) return std::unexpected(key.error());
    std::vector<unsigned char> buf(kNonceLen + token.size() + kTagLen);
    if (RAND_bytes(buf.data(), static_cast<int>(kNonceLen)) != 1)
        return std::unexpected(std::string("no random bytes for the nonce"));
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    // The order matters: cipher first, then the nonce length, then key and nonce, then the
    // associated data. A null output pointer makes kAad authenticated without being encrypted.
    bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceLen), nullptr) == 1 &&
              EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key->data(), buf.data()) == 1 &&
              EVP_EncryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(kAad.data()),
                                static_cast<int>(kAad.size())) == 1;
    int ct_len = 0;
    // An empty token skips this step and becomes 28 bytes, nonce and tag only.
    if (ok && !token.empty()) {
        ok = EVP_EncryptUpdate(ctx.get(), buf.data() + kNonceLen, &len,
                               reinterpret_cast<const unsigned char*>(token.data()),
                               static_cast<int>(token.size())) == 1;
        ct_len = len;
    }
    // GCM's final step adds no ciphertext, but the tag can be fetched only after it.
    ok = ok && EVP_EncryptFinal_ex(ctx.get(), buf.data() + kNonceLen + ct_len, &len) == 1;
    ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagLen),
                                   buf.data() + kNonceLen + token.size()) == 1;
    OPENSSL_cleanse(key->data(), key->size());
    if (!ok) return std::unexpected(std::string("encryption failed"));
    return std::string(SEALED_TOKEN_PREFIX) + base64_encode(buf);
}

std::expected<std::string, std::string> unseal_token(std::string_view stored) {
    if (!is_sealed_token(stored)) return std::string(stored);
    auto raw = base64_decode(stored.substr(SEALED_TOKEN_PREFIX.size()));
    // The length check must come before the subtraction below, which is unsigned and would wrap
    // for fewer than 28 bytes.
    if (!raw || raw->size() < kNonceLen + kTagLen) return std::unexpected(std::string("malformed sealed token"));
    auto key = load_key(false);
    if (!key) return std::unexpected(key.error());
    const std::size_t ct_len = raw->size() - kNonceLen - kTagLen;
    std::string out(ct_len, '\0');
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceLen), nullptr) == 1 &&
              EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key->data(), raw->data()) == 1 &&
              EVP_DecryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(kAad.data()),
                                static_cast<int>(kAad.size())) == 1;
    int pt_len = 0;
    if (ok && ct_len > 0) {
        ok = EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len,
                               raw->data() + kNonceLen, static_cast<int>(ct_len)) == 1;
        pt_len = len;
    }
    // The expected tag has to be set before the final call, which compares it. Until that call
    // succeeds, the text in out is unverified.
    ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagLen),
                                   raw->data() + kNonceLen + ct_len) == 1;
    ok = ok && EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + pt_len, &len) == 1;
    OPENSSL_cleanse(key->data(), key->size());
    // A different key and an altered value fail alike here; the unverified plaintext is wiped, not
    // returned.
    if (!ok) {
        OPENSSL_cleanse(out.data(), out.size());
        return std::unexpected(std::string("the sealed token does not open with this user's key"));
    }
    return out;
}

}  // namespace pixorafe::sync::replica
