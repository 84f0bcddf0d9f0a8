#pragma once
// The import's error: one of seven kinds, each shown with a fixed text.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include <fmt/format.h>

#include "media/error.hpp"
#include "pixorafe/sync/replica/replica.hpp"
#include "pixoraserver_repo/error.hpp"

namespace pixorafe::ingest {

class ImportError {
public:
    enum class Kind : std::uint8_t {
        Io = 0,       // "io error on {}: {}"
        Media,        // "media: {}"
        Exif,         // "exif: {}"
        Zip,          // "zip: {}"
        Repo,         // "repo: {}"
        Replica,      // "replica: {}"
        Unsupported,  // "unsupported media: {}"
    };

    // A path (shown as text) and the system's error text.
    static ImportError io(std::string path, std::string error);
    static ImportError io(const std::filesystem::path& path, const std::error_code& error);
    // From an errno value.
    static ImportError io_errno(const std::filesystem::path& path, int err);
    static ImportError media(media::MediaError error);
    static ImportError exif(std::string text);
    static ImportError zip(std::string text);
    static ImportError repo(pixoraserver::repo::RepoError error);
    static ImportError replica(pixorafe::sync::replica::ReplicaError error);
    static ImportError unsupported(std::string text);

    Kind kind() const { return kind_; }
    // Io: the path; Exif, Zip, Unsupported: the text; otherwise empty.
    const std::string& text() const { return text_; }
    // Io: the system error's text.
    const std::string& io_error() const { return detail_; }
    const media::MediaError* media_error() const { return std::get_if<media::MediaError>(&inner_); }
    const pixoraserver::repo::RepoError* repo_error() const {
        return std::get_if<pixoraserver::repo::RepoError>(&inner_);
    }
    const pixorafe::sync::replica::ReplicaError* replica_error() const {
        return std::get_if<pixorafe::sync::replica::ReplicaError>(&inner_);
    }

    // Appends the message to out.
    void fmt(std::string& out) const;
    std::string message() const;

    friend bool operator==(const ImportError&, const ImportError&) = default;

private:
    explicit ImportError(Kind k) : kind_(k) {}
    Kind kind_;
    std::string text_;
    std::string detail_;
    std::variant<std::monostate, media::MediaError, pixoraserver::repo::RepoError,
                 pixorafe::sync::replica::ReplicaError>
        inner_;
};

}  // namespace pixorafe::ingest

template <>
struct fmt::formatter<pixorafe::ingest::ImportError> : fmt::formatter<std::string_view> {
    template <class Ctx>
    auto format(const pixorafe::ingest::ImportError& e, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(e.message(), ctx);
    }
};
