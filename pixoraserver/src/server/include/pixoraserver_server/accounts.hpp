#pragma once
// Accounts as far as passwords go: the user name rule, Argon2id password hashes in PHC
// strings, one-time passwords, and the per-name back-off that slows password guessing.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <common/clock.hpp>
#include <pixoraserver_repo/db.hpp>
#include <pixoraserver_repo/error.hpp>

#include "pixoraserver_server/random.hpp"

namespace pixoraserver::server::handlers::auth {

using repo::Db;
using repo::RepoError;
using repo::RepoResult;

// 56 characters without the look-alikes l, o, I, O, 0 and 1.
inline constexpr std::string_view kPasswordAlphabet = "abcdefghijkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
inline constexpr std::size_t kOneTimePasswordLength = 24;
inline constexpr std::string_view kUsernameRuleText = "username: 1-32 chars of a-z 0-9 - _ .";

// Argon2id parameters of new hashes.
inline constexpr std::uint32_t kArgonMemoryKib = 19456;
inline constexpr std::uint32_t kArgonPasses = 2;
inline constexpr std::uint32_t kArgonLanes = 1;
inline constexpr std::size_t kArgonSaltBytes = 16;
inline constexpr std::size_t kArgonHashBytes = 32;

// 1 to 32 bytes of a-z, 0-9, "-", "_" and ".".
bool valid_username(std::string_view name);

// `length` characters drawn uniformly from kPasswordAlphabet; an I/O error when the
// generator fails.
RepoResult<std::string> random_password(RandomSource& rng, std::size_t length);
// 24 characters from the operating system's generator.
RepoResult<std::string> one_time_password();

// A fresh Argon2id PHC string; invalid "salt: {}" or "hash: {}" on failure.
RepoResult<std::string> hash_password(std::string_view password);
RepoResult<std::string> hash_password(std::string_view password, RandomSource& rng);

// Checks a stored hash: invalid "hash: {}" when the text is not a PHC string; false for a
// wrong password and for an algorithm that cannot be verified here. The Argon2 variant,
// version and parameters come from the string itself.
RepoResult<bool> verify_phc(std::string_view phc, std::string_view password);

// False for an unknown user (without hashing anything).
RepoResult<bool> verify_password(const Db& db, std::string_view username, std::string_view password);
// The same, answering the identity of the account whose password matched (none for a wrong
// password or an unknown user). A name can be deleted and created again while the hash
// runs; work done for the sign-in then checks this identity, not the name.
RepoResult<std::optional<std::string>> verify_password_account(const Db& db, std::string_view username,
                                                               std::string_view password);
// The same, also telling whether the name has an account at all (the back-off keeps the
// failures of real accounts apart from those of made-up names).
struct PasswordCheck {
    bool known = false;                  // the name has an account
    std::optional<std::string> account;  // its identity, when the password matched
};
RepoResult<PasswordCheck> check_password(const Db& db, std::string_view username, std::string_view password);

// The identity drawn for the account when it was created; none when the name has no account.
RepoResult<std::optional<std::string>> account_id(const Db& db, std::string_view username);
// Whether `username` still names the account `account_id` (read with the token that let a
// request in): an account's id is never given again, so one made under the name since is not.
RepoResult<bool> still_account(const Db& db, std::string_view username, std::string_view account_id);
// Invalid with kUsernameRuleText for a bad name and "username already exists" for a taken
// one; the first account becomes administrator.
RepoResult<void> create_user_record(const Db& db, std::string_view username, std::string_view password);
// Not found "user" when there is no such account.
RepoResult<void> set_password(const Db& db, std::string_view username, std::string_view new_password);
// The same for the account whose identity is `account_id` only: not found "user" also when
// the name now belongs to another account.
RepoResult<void> set_password_for_account(const Db& db, std::string_view username, std::string_view account_id,
                                          std::string_view new_password);

// The back-off table shared by password sign-in and password change. A name is locked for
// 2^min(failures, 6) seconds (at most 60) after its latest failure; a success clears it.
// The table is keyed by the SHA-256 of the exact name, drops entries idle for 15 minutes
// and holds at most `capacity` entries. Failures on made-up names cost no hash, so anyone
// can send a table's worth of them: a real account's entry is never pushed out before it
// idles (that would flush a victim's back-off between guesses), and when the table is full
// a new failure pushes out the oldest entry of a name that had no account, which guards
// nothing. Only while the table holds real accounts' entries alone is a name without an
// entry refused as if it were locked. Failures are taken as a real account's unless the
// caller says otherwise. Only one verification per name runs at a time: a second attempt
// meanwhile is turned away.
class LoginLimiter {
public:
    using Key = std::array<unsigned char, 32>;
    static constexpr std::size_t kDefaultCapacity = 65536;
    static constexpr std::chrono::minutes kIdleDrop{15};

    explicit LoginLimiter(std::shared_ptr<common::Clock> clock = common::system_clock(),
                          std::size_t capacity = kDefaultCapacity);
    LoginLimiter(const LoginLimiter&) = delete;
    LoginLimiter& operator=(const LoginLimiter&) = delete;

    bool locked(std::string_view name);
    // `account`: whether the name has an account (only failures read it).
    void record(std::string_view name, bool success, bool account = true);

    // One verification in progress for a name; ends with finish() or, without recording
    // anything, when dropped.
    class Attempt {
    public:
        Attempt(Attempt&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)), key_(o.key_) {}
        Attempt& operator=(Attempt&&) = delete;
        ~Attempt();
        void finish(bool success, bool account = true);

    private:
        friend class LoginLimiter;
        Attempt(LoginLimiter* owner, const Key& key) : owner_(owner), key_(key) {}
        LoginLimiter* owner_;
        Key key_;
    };
    enum class Refusal { Locked, Busy };
    // The attempt, or why the name may not be tried now. Nothing is recorded.
    std::expected<Attempt, Refusal> begin_attempt(std::string_view name);

    std::size_t size() const;
    std::optional<std::uint32_t> failures(std::string_view name) const;

private:
    struct KeyHash {
        std::size_t operator()(const Key& k) const noexcept;
    };
    struct Entry {
        std::uint32_t failures = 0;
        std::chrono::steady_clock::time_point last_failure;
        bool account = true;  // the name had an account at its latest failure
    };
    using Clock = std::chrono::steady_clock;

    static Key key_of(std::string_view name);
    bool locked_locked(const Key& key, Clock::time_point now) const;
    // The table is full, holds no entry for the key and none that may be pushed out.
    bool full_for_locked(const Key& key) const;
    void record_locked(const Key& key, bool success, bool account, Clock::time_point now);
    void drop_idle_locked(Clock::time_point now);
    void erase_locked(std::unordered_map<Key, Entry, KeyHash>::iterator it);

    std::shared_ptr<common::Clock> clock_;
    std::size_t capacity_;
    mutable std::mutex mu_;
    std::unordered_map<Key, Entry, KeyHash> entries_;
    std::set<std::pair<Clock::time_point, Key>> by_failure_;  // oldest failure first
    std::set<std::pair<Clock::time_point, Key>> guesses_;     // the same, of names without an account
    std::set<Key> in_flight_;
};

bool login_rate_check(LoginLimiter& limiter, std::string_view name);
void login_rate_record(LoginLimiter& limiter, std::string_view name, bool success);

}  // namespace pixoraserver::server::handlers::auth
