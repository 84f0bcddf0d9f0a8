#pragma once
// What worker threads post to the App on its channel. A failed send (the App is gone) is ignored
// by every sender.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "common/channel.hpp"
#include "gfx/bitmap/bitmap.hpp"
#include "pixorafe/sync/replica/replica.hpp"
#include "pixoraserver_types/api.hpp"

namespace pixorafe::app {

struct WorkerEvent {
    // One step of an import: found (count), imported (file), skipped or failed (file, reason).
    struct ImportProgress {
        enum class Kind : std::uint8_t { Found, Imported, Skipped, Failed };
        Kind kind = Kind::Found;
        std::uint64_t count = 0;
        std::string file;
        std::string reason;
        friend bool operator==(const ImportProgress&, const ImportProgress&) = default;
    };
    // The import ended; its error text (or the closing sync's) when it failed.
    struct ImportFinished {
        std::optional<std::string> error;
        friend bool operator==(const ImportFinished&, const ImportFinished&) = default;
    };
    // A background pass ended: none on success, else the failure's text.
    struct SyncFinished {
        std::optional<std::string> error;
        friend bool operator==(const SyncFinished&, const SyncFinished&) = default;
    };
    struct UploadProgress {
        std::uint64_t count = 0;
        friend bool operator==(const UploadProgress&, const UploadProgress&) = default;
    };
    struct UploadsQueued {
        std::uint64_t count = 0;
        friend bool operator==(const UploadsQueued&, const UploadsQueued&) = default;
    };
    struct SyncSchemaMismatch {
        friend bool operator==(const SyncSchemaMismatch&, const SyncSchemaMismatch&) = default;
    };
    // A loaded thumbnail or preview; no bitmap when the load failed.
    struct TileLoaded {
        std::string key;
        std::optional<gfx::bitmap::Bitmap> bitmap;
        bool preview = false;
        friend bool operator==(const TileLoaded& a, const TileLoaded& b) {
            return a.key == b.key && a.preview == b.preview && a.bitmap.has_value() == b.bitmap.has_value();
        }
    };
    struct ImportPathPicked {
        std::optional<std::string> path;
        friend bool operator==(const ImportPathPicked&, const ImportPathPicked&) = default;
    };
    struct SignInFinished {
        std::expected<sync::replica::RemoteSession, std::string> result;
        friend bool operator==(const SignInFinished&, const SignInFinished&) = default;
    };
    struct PasskeyPending {
        std::string url;
        friend bool operator==(const PasskeyPending&, const PasskeyPending&) = default;
    };
    struct UsersLoaded {
        std::expected<std::vector<pixoraserver_types::AdminUser>, std::string> result;
        friend bool operator==(const UsersLoaded&, const UsersLoaded&) = default;
    };
    struct AdminMessage {
        std::string text;
        // The account a deletion or password reset was about: its call has ended.
        std::optional<std::string> account;
        friend bool operator==(const AdminMessage&, const AdminMessage&) = default;
    };
    struct PasswordChanged {
        std::optional<std::string> error;
        friend bool operator==(const PasswordChanged&, const PasswordChanged&) = default;
    };
    struct BackfillFinished {
        std::uint64_t count = 0;
        friend bool operator==(const BackfillFinished&, const BackfillFinished&) = default;
    };
    // Replaces the client's detection status line.
    struct DetectStatus {
        std::string text;
        friend bool operator==(const DetectStatus&, const DetectStatus&) = default;
    };
    // A detection pass stored results: the App reloads its view state.
    struct DetectFinished {
        friend bool operator==(const DetectFinished&, const DetectFinished&) = default;
    };
    using DetectDone = DetectFinished;

    std::variant<ImportProgress, ImportFinished, SyncFinished, UploadProgress, UploadsQueued, SyncSchemaMismatch,
                 TileLoaded, ImportPathPicked, SignInFinished, PasskeyPending, UsersLoaded, AdminMessage,
                 PasswordChanged, BackfillFinished, DetectStatus, DetectFinished>
        value;

    template <class E>
        requires(!std::is_same_v<std::decay_t<E>, WorkerEvent>)
    WorkerEvent(E e) : value(std::move(e)) {}
    friend bool operator==(const WorkerEvent&, const WorkerEvent&) = default;
};

using WorkerSender = common::ChannelPtr<WorkerEvent>;

}  // namespace pixorafe::app
