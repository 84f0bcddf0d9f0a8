/*
 * Computes SHA-256 digests as hex text, either piece by piece or for a whole file. The constructor
 * starts the digest, update may be called repeatedly, and finish_hex ends it, so it comes last and
 * once per object. hash_file runs that sequence over a descriptor it opens itself, and returns an
 * error rather than the digest of a partial read.
 */
#include "pixorafe/ingest/hash.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "encoding/encoding.hpp"

namespace pixorafe::ingest::hash {

struct Sha256::Impl {
    EVP_MD_CTX* ctx = nullptr;
    ~Impl() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
    impl_->ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr);
}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::span<const std::uint8_t> bytes) { EVP_DigestUpdate(impl_->ctx, bytes.data(), bytes.size()); }

std::string Sha256::finish_hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(impl_->ctx, digest, &len);
    return encoding::hex_encode(std::span<const std::uint8_t>(digest, len));
}

std::expected<std::string, ImportError> hash_file(const std::filesystem::path& path, bool follow_links) {
    // O_NONBLOCK keeps the open of a pipe without a writer from blocking before the file type is
    // checked below; O_NOFOLLOW makes the open fail if the last path component is a symbolic link.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | (follow_links ? 0 : O_NOFOLLOW));
    if (fd < 0) return std::unexpected(ImportError::io_errno(path, errno));
    struct stat st{};
    if (::fstat(fd, &st) != 0) {
        // close may overwrite errno, so it is saved first.
        int err = errno;
        ::close(fd);
        return std::unexpected(ImportError::io_errno(path, err));
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::unexpected(ImportError::io(path.string(), "not a regular file"));
    }
    Sha256 sha;
    std::vector<std::uint8_t> buf(64 * 1024);
    for (;;) {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return std::unexpected(ImportError::io_errno("<stream>", err));
        }
        if (n == 0) break;
        sha.update(std::span(buf.data(), static_cast<std::size_t>(n)));
    }
    ::close(fd);
    return sha.finish_hex();
}

}  // namespace pixorafe::ingest::hash
