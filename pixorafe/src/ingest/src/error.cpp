/*
 * Builds import errors and turns them into text. Each factory fixes the kind and fills just what
 * that kind needs: strings in text_ and detail_, or another layer's error moved into inner_. fmt()
 * later switches on the kind to choose a prefix and the members to print, so a new kind needs both
 * a factory and a case there.
 */
#include "pixorafe/ingest/error.hpp"

#include <cstring>

namespace pixorafe::ingest {

ImportError ImportError::io(std::string path, std::string error) {
    ImportError e(Kind::Io);
    e.text_ = std::move(path);
    e.detail_ = std::move(error);
    return e;
}

// Turns the code into text at once, so the numeric code cannot be recovered from the error later.
ImportError ImportError::io(const std::filesystem::path& path, const std::error_code& error) {
    return io(path.string(), error.message());
}

ImportError ImportError::io_errno(const std::filesystem::path& path, int err) {
    // Takes the errno value as an argument, so it must be saved before another call overwrites it.
    return io(path.string(), std::generic_category().message(err));
}

ImportError ImportError::media(media::MediaError error) {
    ImportError e(Kind::Media);
    e.inner_ = std::move(error);
    return e;
}

ImportError ImportError::exif(std::string text) {
    ImportError e(Kind::Exif);
    e.text_ = std::move(text);
    return e;
}

ImportError ImportError::zip(std::string text) {
    ImportError e(Kind::Zip);
    e.text_ = std::move(text);
    return e;
}

ImportError ImportError::repo(pixoraserver::repo::RepoError error) {
    ImportError e(Kind::Repo);
    e.inner_ = std::move(error);
    return e;
}

ImportError ImportError::replica(pixorafe::sync::replica::ReplicaError error) {
    ImportError e(Kind::Replica);
    e.inner_ = std::move(error);
    return e;
}

ImportError ImportError::unsupported(std::string text) {
    ImportError e(Kind::Unsupported);
    e.text_ = std::move(text);
    return e;
}

// Appends without clearing out. An Io error with path "a.jpg" and detail "denied" adds "io error
// on a.jpg: denied".
void ImportError::fmt(std::string& out) const {
    switch (kind_) {
        case Kind::Io:
            out += "io error on ";
            out += text_;
            out += ": ";
            out += detail_;
            break;
        case Kind::Media:
            out += "media: ";
            // If the accessor returns null, the text ends after the prefix.
            if (auto* m = media_error()) out += m->message();
            break;
        case Kind::Exif:
            out += "exif: ";
            out += text_;
            break;
        case Kind::Zip:
            out += "zip: ";
            out += text_;
            break;
        case Kind::Repo:
            out += "repo: ";
            if (auto* r = repo_error()) out += r->message();
            break;
        case Kind::Replica:
            out += "replica: ";
            if (auto* r = replica_error()) out += r->message();
            break;
        case Kind::Unsupported:
            out += "unsupported media: ";
            out += text_;
            break;
    }
}

std::string ImportError::message() const {
    std::string s;
    fmt(s);
    return s;
}

}  // namespace pixorafe::ingest
