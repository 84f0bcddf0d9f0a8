#include "pixoraserver_server/accounts.hpp"

#include <argon2.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include <pixoraserver_repo/util.hpp>

namespace pixoraserver::server::handlers::auth {

namespace sm = sqlite_migrate;

bool valid_username(std::string_view name) {
    if (name.empty() || name.size() > 32) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
    });
}

RepoResult<std::string> random_password(RandomSource& rng, std::size_t length) {
    // Rejection sampling keeps every character equally likely: bytes at or above the largest
    // multiple of 56 are drawn again.
    constexpr unsigned kN = kPasswordAlphabet.size();
    constexpr unsigned kLimit = 256 - 256 % kN;
    std::string out;
    out.reserve(length);
    unsigned char buf[64];
    while (out.size() < length) {
        if (!rng.fill(buf)) return std::unexpected(RepoError::io("random generator failed"));
        for (unsigned char b : buf) {
            if (b >= kLimit) continue;
            out.push_back(kPasswordAlphabet[b % kN]);
            if (out.size() == length) break;
        }
    }
    return out;
}

RepoResult<std::string> one_time_password() { return random_password(os_random(), kOneTimePasswordLength); }

RepoResult<std::string> hash_password(std::string_view password) { return hash_password(password, os_random()); }

RepoResult<std::string> hash_password(std::string_view password, RandomSource& rng) {
    unsigned char salt[kArgonSaltBytes];
    if (!rng.fill(salt)) return std::unexpected(RepoError::invalid("salt: random generator failed"));
    const std::size_t len =
        argon2_encodedlen(kArgonPasses, kArgonMemoryKib, kArgonLanes, kArgonSaltBytes, kArgonHashBytes, Argon2_id);
    std::vector<char> encoded(len + 1, '\0');
    const int rc = argon2id_hash_encoded(kArgonPasses, kArgonMemoryKib, kArgonLanes, password.data(), password.size(),
                                         salt, sizeof salt, kArgonHashBytes, encoded.data(), encoded.size());
    if (rc != ARGON2_OK) return std::unexpected(RepoError::invalid(std::string("hash: ") + argon2_error_message(rc)));
    return std::string(encoded.data());
}

namespace {

bool is_b64(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '+' ||
           c == '.' || c == '-';
}
bool is_ident(std::string_view s) {
    return !s.empty() && s.size() <= 32 && std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    });
}
bool all_b64(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_b64); }

// The syntax of a PHC string: $id[$v=N][$k=v(,k=v)*][$salt[$hash]]. Returns the
// algorithm identifier or why the text is not one.
std::expected<std::string_view, std::string> phc_algorithm(std::string_view s) {
    if (s.empty() || s[0] != '$') return std::unexpected("not a PHC string: it must begin with '$'");
    std::vector<std::string_view> parts;
    std::size_t pos = 1;
    for (;;) {
        const std::size_t next = s.find('$', pos);
        parts.push_back(s.substr(pos, next == std::string_view::npos ? std::string_view::npos : next - pos));
        if (next == std::string_view::npos) break;
        pos = next + 1;
    }
    if (!is_ident(parts[0])) return std::unexpected("PHC string: bad algorithm identifier");
    std::size_t i = 1;
    if (i < parts.size() && parts[i].starts_with("v=")) {
        const auto v = parts[i].substr(2);
        if (v.empty() || !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return std::unexpected("PHC string: bad version");
        ++i;
    }
    if (i < parts.size() && parts[i].find('=') != std::string_view::npos) {
        std::string_view params = parts[i];
        while (!params.empty()) {
            const std::size_t comma = params.find(',');
            const auto kv = params.substr(0, comma);
            const std::size_t eq = kv.find('=');
            if (eq == std::string_view::npos || !is_ident(kv.substr(0, eq)) || !all_b64(kv.substr(eq + 1)))
                return std::unexpected("PHC string: bad parameter");
            if (comma == std::string_view::npos) break;
            params = params.substr(comma + 1);
            if (params.empty()) return std::unexpected("PHC string: bad parameter");
        }
        ++i;
    }
    if (i < parts.size()) {
        if (!all_b64(parts[i])) return std::unexpected("PHC string: bad salt");
        ++i;
    }
    if (i < parts.size()) {
        if (!all_b64(parts[i])) return std::unexpected("PHC string: bad hash");
        ++i;
    }
    if (i != parts.size()) return std::unexpected("PHC string: too many fields");
    return parts[0];
}

}  // namespace

RepoResult<bool> verify_phc(std::string_view phc, std::string_view password) {
    auto alg = phc_algorithm(phc);
    if (!alg) return std::unexpected(RepoError::invalid("hash: " + alg.error()));
    argon2_type type;
    if (*alg == "argon2id")
        type = Argon2_id;
    else if (*alg == "argon2i")
        type = Argon2_i;
    else if (*alg == "argon2d")
        type = Argon2_d;
    else
        return false;
    const std::string encoded(phc);
    return argon2_verify(encoded.c_str(), password.data(), password.size(), type) == ARGON2_OK;
}

RepoResult<bool> verify_password(const Db& db, std::string_view username, std::string_view password) {
    auto account = verify_password_account(db, username, password);
    if (!account) return std::unexpected(account.error());
    return account->has_value();
}

RepoResult<std::optional<std::string>> verify_password_account(const Db& db, std::string_view username,
                                                               std::string_view password) {
    std::optional<std::string> stored, account;
    {
        auto conn = repo::db::connect(db);
        if (!conn) return std::unexpected(conn.error());
        auto st = conn->prepare("SELECT pw_hash, account_id FROM users WHERE username = ?");
        if (!st) return std::unexpected(RepoError::sqlite(st.error()));
        if (auto b = st->bind(1, username); !b) return std::unexpected(RepoError::sqlite(b.error()));
        auto row = st->step();
        if (!row) return std::unexpected(RepoError::sqlite(row.error()));
        if (!*row) return std::optional<std::string>{};
        stored = st->get_text("pw_hash");
        account = st->get_opt_text("account_id").value_or(std::string());
    }
    // The connection is closed before the slow hash runs.
    auto ok = verify_phc(*stored, password);
    if (!ok) return std::unexpected(ok.error());
    if (!*ok) return std::optional<std::string>{};
    return account;
}

RepoResult<std::optional<std::string>> account_id(const Db& db, std::string_view username) {
    auto conn = repo::db::connect(db);
    if (!conn) return std::unexpected(conn.error());
    auto st = conn->prepare("SELECT account_id FROM users WHERE username = ?");
    if (!st) return std::unexpected(RepoError::sqlite(st.error()));
    if (auto b = st->bind(1, username); !b) return std::unexpected(RepoError::sqlite(b.error()));
    auto row = st->step();
    if (!row) return std::unexpected(RepoError::sqlite(row.error()));
    if (!*row) return std::optional<std::string>{};
    return std::optional<std::string>{st->get_opt_text("account_id").value_or(std::string())};
}

RepoResult<void> create_user_record(const Db& db, std::string_view username, std::string_view password) {
    if (!valid_username(username)) return std::unexpected(RepoError::invalid(std::string(kUsernameRuleText)));
    auto hash = hash_password(password);
    if (!hash) return std::unexpected(hash.error());
    auto conn = repo::db::connect(db);
    if (!conn) return std::unexpected(conn.error());
    auto st = conn->prepare(
        "INSERT INTO users (username, pw_hash, created_at, is_admin) "
        "VALUES (?, ?, ?, CASE WHEN EXISTS (SELECT 1 FROM users) THEN 0 ELSE 1 END)");
    if (!st) return std::unexpected(RepoError::sqlite(st.error()));
    if (auto b = st->bind_all(username, *hash, repo::now_unix()); !b) return std::unexpected(RepoError::sqlite(b.error()));
    if (auto r = st->run(); !r) {
        // The name is the key: its failure is the caller's mistake, not a fault of the store.
        if (r.error().code == SQLITE_CONSTRAINT_PRIMARYKEY)
            return std::unexpected(RepoError::invalid("username already exists"));
        return std::unexpected(RepoError::sqlite(r.error()));
    }
    return {};
}

RepoResult<void> set_password(const Db& db, std::string_view username, std::string_view new_password) {
    auto hash = hash_password(new_password);
    if (!hash) return std::unexpected(hash.error());
    auto conn = repo::db::connect(db);
    if (!conn) return std::unexpected(conn.error());
    auto st = conn->prepare("UPDATE users SET pw_hash = ? WHERE username = ? RETURNING username");
    if (!st) return std::unexpected(RepoError::sqlite(st.error()));
    if (auto b = st->bind_all(*hash, username); !b) return std::unexpected(RepoError::sqlite(b.error()));
    auto row = st->step();
    if (!row) return std::unexpected(RepoError::sqlite(row.error()));
    if (!*row) return std::unexpected(RepoError::not_found("user"));
    if (auto r = st->run(); !r) return std::unexpected(RepoError::sqlite(r.error()));
    return {};
}

// ---- LoginLimiter ----

LoginLimiter::LoginLimiter(std::shared_ptr<common::Clock> clock, std::size_t capacity)
    : clock_(clock ? std::move(clock) : common::system_clock()), capacity_(capacity ? capacity : 1) {}

std::size_t LoginLimiter::KeyHash::operator()(const Key& k) const noexcept {
    std::size_t h;
    std::memcpy(&h, k.data(), sizeof h);
    return h;
}

LoginLimiter::Key LoginLimiter::key_of(std::string_view name) { return repo::sha256(name); }

bool LoginLimiter::locked_locked(const Key& key, Clock::time_point now) const {
    auto it = entries_.find(key);
    if (it == entries_.end()) return false;
    const std::uint32_t exp = std::min<std::uint32_t>(it->second.failures, 6);
    const std::int64_t wait = std::min<std::int64_t>(std::int64_t{1} << exp, 60);
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - it->second.last_failure).count();
    return elapsed < wait;
}

void LoginLimiter::drop_idle_locked(Clock::time_point now) {
    while (!by_failure_.empty() && now - by_failure_.begin()->first >= kIdleDrop) {
        entries_.erase(by_failure_.begin()->second);
        by_failure_.erase(by_failure_.begin());
    }
}

void LoginLimiter::record_locked(const Key& key, bool success, Clock::time_point now) {
    drop_idle_locked(now);
    auto it = entries_.find(key);
    if (success) {
        if (it != entries_.end()) {
            by_failure_.erase({it->second.last_failure, key});
            entries_.erase(it);
        }
        return;
    }
    if (it == entries_.end()) {
        // Full of entries that still hold their names back: nothing is pushed out.
        if (entries_.size() >= capacity_) return;
        it = entries_.emplace(key, Entry{}).first;
    } else {
        by_failure_.erase({it->second.last_failure, key});
    }
    if (it->second.failures < UINT32_MAX) ++it->second.failures;
    it->second.last_failure = now;
    by_failure_.emplace(now, key);
}

bool LoginLimiter::full_for_locked(const Key& key) const {
    return entries_.size() >= capacity_ && !entries_.contains(key);
}

bool LoginLimiter::locked(std::string_view name) {
    const Key key = key_of(name);
    std::lock_guard lock(mu_);
    const auto now = clock_->steady_now();
    drop_idle_locked(now);
    return full_for_locked(key) || locked_locked(key, now);
}

void LoginLimiter::record(std::string_view name, bool success) {
    const Key key = key_of(name);
    std::lock_guard lock(mu_);
    record_locked(key, success, clock_->steady_now());
}

std::expected<LoginLimiter::Attempt, LoginLimiter::Refusal> LoginLimiter::begin_attempt(std::string_view name) {
    const Key key = key_of(name);
    std::lock_guard lock(mu_);
    const auto now = clock_->steady_now();
    drop_idle_locked(now);
    if (full_for_locked(key) || locked_locked(key, now)) return std::unexpected(Refusal::Locked);
    if (!in_flight_.insert(key).second) return std::unexpected(Refusal::Busy);
    return Attempt(this, key);
}

void LoginLimiter::Attempt::finish(bool success) {
    if (!owner_) return;
    std::lock_guard lock(owner_->mu_);
    owner_->record_locked(key_, success, owner_->clock_->steady_now());
    owner_->in_flight_.erase(key_);
    owner_ = nullptr;
}

LoginLimiter::Attempt::~Attempt() {
    if (!owner_) return;
    std::lock_guard lock(owner_->mu_);
    owner_->in_flight_.erase(key_);
}

std::size_t LoginLimiter::size() const {
    std::lock_guard lock(mu_);
    return entries_.size();
}

std::optional<std::uint32_t> LoginLimiter::failures(std::string_view name) const {
    const Key key = key_of(name);
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    return it->second.failures;
}

bool login_rate_check(LoginLimiter& limiter, std::string_view name) { return limiter.locked(name); }
void login_rate_record(LoginLimiter& limiter, std::string_view name, bool success) { limiter.record(name, success); }

}  // namespace pixoraserver::server::handlers::auth
