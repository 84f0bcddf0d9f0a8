/*
 * Checks user names, makes and verifies password hashes, stores them in the users table and slows
 * down repeated failed sign-ins. A sign-in check reads the stored hash and account id, closes the
 * connection, parses the hash text and runs Argon2 in a block of memory borrowed from a pool
 * shared by the process. Writing a password goes the other way: hash first, then open the database
 * for one statement. The limiter stands apart from the database: a caller begins an attempt for a
 * name, checks the password, then finishes the attempt with the outcome, all under the limiter's
 * one mutex.
 */
#include "pixoraserver_server/accounts.hpp"

#include <argon2.h>
#include <sqlite3.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <thread>
#include <vector>

#include <encoding/encoding.hpp>
#include <pixoraserver_repo/util.hpp>
#include <common/cores.hpp>
#include <common/huge_pages.hpp>

namespace pixoraserver::server::handlers::auth {

namespace sm = sqlite_migrate;

// The length is counted in bytes, 1 to 32. The ranges are spelled out so that the locale plays no
// part and upper-case letters are refused rather than folded.
bool valid_username(std::string_view name) {
    if (name.empty() || name.size() > 32) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
    });
}

// Draws 64 bytes at a time until enough of them have been accepted. A failing generator gives an
// error and never a shorter password; length 0 gives an empty string without drawing.
RepoResult<std::string> random_password(RandomSource& rng, std::size_t length) {
    // Rejection sampling keeps every character equally likely: bytes at or above the largest
    // multiple of 56 are drawn again.
    constexpr unsigned kN = kPasswordAlphabet.size();
    // With 56 characters, 256 % 56 = 32 and the limit is 224, so each character comes from exactly
    // four byte values. Without the limit, bytes 224 to 255 would give the first 32 characters a
    // fifth.
    constexpr unsigned kLimit = 256 - 256 % kN;
    std::string out;
    out.reserve(length);
    unsigned char buf[64];
    while (out.size() < length) {
        if (!rng.fill(buf)) return std::unexpected(RepoError::io("random generator failed"));
        for (unsigned char b : buf) {
            if (b >= kLimit) continue;
            out.push_back(kPasswordAlphabet[b % kN]);
            // Leaves the rest of the buffer unused; the outer condition then ends the loop too.
            if (out.size() == length) break;
        }
    }
    return out;
}

RepoResult<std::string> one_time_password() { return random_password(os_random(), kOneTimePasswordLength); }

RepoResult<std::string> hash_password(std::string_view password) { return hash_password(password, os_random()); }

// Each call draws a new salt, so hashing the same password twice gives different texts. Salt and
// cost parameters are part of the returned text, which is all verify_phc needs later.
RepoResult<std::string> hash_password(std::string_view password, RandomSource& rng) {
    unsigned char salt[kArgonSaltBytes];
    if (!rng.fill(salt)) return std::unexpected(RepoError::invalid("salt: random generator failed"));
    const std::size_t len =
        argon2_encodedlen(kArgonPasses, kArgonMemoryKib, kArgonLanes, kArgonSaltBytes, kArgonHashBytes, Argon2_id);
    std::vector<char> encoded(len + 1, '\0');
    const int rc = argon2id_hash_encoded(kArgonPasses, kArgonMemoryKib, kArgonLanes, password.data(), password.size(),
                                         salt, sizeof salt, kArgonHashBytes, encoded.data(), encoded.size());
    if (rc != ARGON2_OK) return std::unexpected(RepoError::invalid(std::string("hash: ") + argon2_error_message(rc)));
    // Built from the C string, so it stops at the first NUL and the buffer's zero padding does not
    // reach the stored hash.
    return std::string(encoded.data());
}

namespace {

// Wider than the alphabet Argon2 writes, since '.' and '-' pass as well: a field accepted here can
// still be refused by read_b64.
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
        // A trailing '$' yields an empty last part, which all_b64 refuses: "$argon2id$" fails with
        // "bad salt". The returned identifier is a view into the argument, so it lives only as
        // long as that text.
        parts.push_back(s.substr(pos, next == std::string_view::npos ? std::string_view::npos : next - pos));
        if (next == std::string_view::npos) break;
        pos = next + 1;
    }
    if (!is_ident(parts[0])) return std::unexpected("PHC string: bad algorithm identifier");
    // i walks over the optional fields in their fixed order and moves on only when a field is
    // present. "$argon2id$v=19$m=64,t=2,p=1$c2FsdA$aGFzaA" has five parts and i ends at 5; a part
    // left over means too many fields.
    std::size_t i = 1;
    if (i < parts.size() && parts[i].starts_with("v=")) {
        const auto v = parts[i].substr(2);
        if (v.empty() || !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return std::unexpected("PHC string: bad version");
        ++i;
    }
    // '=' is not in the salt's alphabet, so its presence tells a parameter list from a salt.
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
            // Catches a trailing comma as in "m=64,": the loop would otherwise end on the empty
            // rest and accept it.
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

namespace {

// ---- Argon2 memory kept between verifications ----
//
// A verification fills one large block (19 MiB at the parameters of new hashes). Freshly
// allocated each time, the block's pages fault in one by one, which cost sign-ins about half
// their rate under load. So verifications run at most one per core (more would only share
// the cores), each in a block kept for the next one: their memory stays at one block per
// core, whatever the number of sign-ins waiting.

constexpr std::size_t kKeptBlockBytes = std::size_t{kArgonMemoryKib} * 1024;

// Kept blocks are aligned to and sized in whole huge pages, and advised to be backed by them:
// Argon2 reads its block at random 1 KiB offsets, so with 4 KiB pages nearly every read also
// misses the TLB.
constexpr std::size_t kHugePage = std::size_t{2} << 20;
// Rounded up to whole huge pages, 19 MiB becoming 20 MiB, because aligned_alloc wants a size that
// is a multiple of the alignment.
constexpr std::size_t kKeptAllocBytes = (kKeptBlockBytes + kHugePage - 1) / kHugePage * kHugePage;

// Memory from aligned_alloc has to go back through free, not delete.
struct FreeBlock {
    void operator()(std::uint8_t* p) const { std::free(p); }
};
using Block = std::unique_ptr<std::uint8_t, FreeBlock>;

// A counting semaphore joined to a stack of idle blocks. A block is allocated only when none is
// idle, so blocks lent and kept together never exceed slots_. Each take needs exactly one
// give_back, or its slot is lost for good.
class Argon2Blocks {
public:
    // Needs at least one slot: with zero, take would wait for ever.
    explicit Argon2Blocks(std::size_t slots) : slots_(slots) {}

    // Waits for a free slot; the block comes with it (null when it cannot be allocated:
    // the verification then allocates its own).
    Block take() {
        std::unique_lock lock(mu_);
        // The condition is tested again after each wake-up, since another thread may have taken
        // the freed slot first.
        freed_.wait(lock, [&] { return in_use_ < slots_; });
        // Counted before the mutex is released, so threads allocating at the same time cannot go
        // past the limit.
        ++in_use_;
        if (!kept_.empty()) {
            auto block = std::move(kept_.back());
            kept_.pop_back();
            return block;
        }
        // Allocation and the huge page advice can be slow; other threads can take and return
        // blocks meanwhile.
        lock.unlock();
        Block block(static_cast<std::uint8_t*>(std::aligned_alloc(kHugePage, kKeptAllocBytes)));
        if (block) common::prefer_huge_pages(block.get(), kKeptAllocBytes);
        return block;
    }

    void give_back(Block block) {
        {
            std::lock_guard lock(mu_);
            --in_use_;
            // A null block still frees its slot, but nothing is kept, so a later take tries the
            // allocation again.
            if (block) kept_.push_back(std::move(block));
        }
        // One slot came free, so one waiter is enough; the mutex is already released, so the woken
        // thread need not wait for it.
        freed_.notify_one();
    }

private:
    const std::size_t slots_;
    std::mutex mu_;
    std::condition_variable freed_;
    std::size_t in_use_ = 0;
    std::vector<Block> kept_;
};

// Built on first use, which C++ makes thread-safe for a local static; the number of slots is fixed
// from then on.
Argon2Blocks& argon2_blocks() {
    static Argon2Blocks blocks(common::usable_cores());
    return blocks;
}

// The block lent to this thread's running verification; Argon2's allocation callbacks
// carry no context of their own.
thread_local std::uint8_t* t_block = nullptr;

// Lends the thread's block when the request fits. A stored hash with a higher memory cost than new
// ones, or a thread without a block, falls back to malloc.
int allocate_argon2(std::uint8_t** memory, std::size_t bytes) {
    if (t_block && bytes <= kKeptBlockBytes) {
        *memory = t_block;
        return ARGON2_OK;
    }
    *memory = static_cast<std::uint8_t*>(std::malloc(bytes));
    return *memory ? ARGON2_OK : ARGON2_MEMORY_ALLOCATION_ERROR;
}

// The address tells the lent block from malloc's memory, so t_block must stay set until Argon2 has
// released its memory.
void free_argon2(std::uint8_t* memory, std::size_t) {
    if (memory != t_block) std::free(memory);
}

// Argon2's own reading of a PHC string's numbers, limited to the form it writes: a decimal
// without leading zeros.
const char* read_u32(const char* s, std::uint32_t& out) {
    // "0" passes, "07" and an empty number do not. Null means failure; otherwise the result points
    // just past the last digit.
    if (*s < '0' || *s > '9' || (*s == '0' && s[1] >= '0' && s[1] <= '9')) return nullptr;
    std::uint64_t v = 0;
    for (; *s >= '0' && *s <= '9'; ++s) {
        v = v * 10 + static_cast<unsigned>(*s - '0');
        // Tested after every digit, so v stays below 2^32 before the next multiplication and the
        // 64-bit value cannot overflow, however long the number. 4294967296 is the first value
        // refused.
        if (v > std::numeric_limits<std::uint32_t>::max()) return nullptr;
    }
    out = static_cast<std::uint32_t>(v);
    return s;
}

// Base64 with "+" and "/": read as base64url, whose decoder is as strict.
const char* read_b64(const char* s, std::vector<std::uint8_t>& out) {
    std::string field(s, std::strcspn(s, "$"));
    // The base64url decoder would take these two as '+' and '/', so they are refused before the
    // replacement below.
    if (field.find_first_of("-_") != std::string::npos) return nullptr;
    std::replace(field.begin(), field.end(), '+', '-');
    std::replace(field.begin(), field.end(), '/', '_');
    auto bytes = encoding::base64url_decode(field);
    if (!bytes) return nullptr;
    out.assign(bytes->begin(), bytes->end());
    // The replacements were one character for one, so the field's length still fits the original
    // text.
    return s + field.size();
}

// Needs a non-null, NUL-terminated s; returns the position after the text, or null when s does not
// begin with it.
const char* expect(const char* s, std::string_view text) {
    return std::string_view(s).starts_with(text) ? s + text.size() : nullptr;
}

// The version starts as 1.0 because Argon2 reads a string without a "v=" field as that version.
struct PhcArgon2 {
    std::uint32_t version = ARGON2_VERSION_10, memory = 0, passes = 0, lanes = 0;
    std::vector<std::uint8_t> salt, hash;
};

// "$<name>[$v=N]$m=N,t=N,p=N$<salt>$<hash>"; none for any other text (Argon2 itself then
// judges it).
std::optional<PhcArgon2> parse_argon2(const std::string& encoded, std::string_view name) {
    // s is the read position, and null once a step has failed; each later step is then skipped, so
    // a single test at the end covers them all.
    PhcArgon2 p;
    const char* s = expect(encoded.c_str(), "$");
    if (s) s = expect(s, name);
    if (s && std::string_view(s).starts_with("$v=")) s = read_u32(s + 3, p.version);
    if (s) s = expect(s, "$m=");
    if (s) s = read_u32(s, p.memory);
    if (s) s = expect(s, ",t=");
    if (s) s = read_u32(s, p.passes);
    if (s) s = expect(s, ",p=");
    if (s) s = read_u32(s, p.lanes);
    if (s) s = expect(s, "$");
    if (s) s = read_b64(s, p.salt);
    if (s) s = expect(s, "$");
    if (s) s = read_b64(s, p.hash);
    // Text after the hash is refused as well, so only a string read to its very end is used.
    if (!s || *s != '\0' || p.hash.empty()) return std::nullopt;
    return p;
}

// argon2_verify's answer, computed in a kept block.
bool argon2_verify_kept(const std::string& encoded, std::string_view password, argon2_type type) {
    // Text this parser does not take goes to the library's own verification, which allocates its
    // own memory and takes no slot. So does a password whose length would not fit the 32-bit field
    // below.
    auto phc = parse_argon2(encoded, argon2_type2string(type, 0));
    if (!phc || password.size() > std::numeric_limits<std::uint32_t>::max())
        return argon2_verify(encoded.c_str(), password.data(), password.size(), type) == ARGON2_OK;
    // The output must be as long as the stored hash: Argon2 mixes the length into its result, and
    // the comparison covers that many bytes.
    std::vector<std::uint8_t> out(phc->hash.size());
    argon2_context ctx{};
    ctx.out = out.data();
    ctx.outlen = static_cast<std::uint32_t>(out.size());
    // The context wants a non-const pointer, but with the default flags Argon2 does not wipe the
    // password, so the caller's text is not written to.
    ctx.pwd = reinterpret_cast<std::uint8_t*>(const_cast<char*>(password.data()));
    ctx.pwdlen = static_cast<std::uint32_t>(password.size());
    ctx.salt = phc->salt.data();
    ctx.saltlen = static_cast<std::uint32_t>(phc->salt.size());
    ctx.t_cost = phc->passes;
    ctx.m_cost = phc->memory;
    ctx.lanes = phc->lanes;
    ctx.threads = phc->lanes;
    ctx.version = phc->version;
    ctx.allocate_cbk = allocate_argon2;
    ctx.free_cbk = free_argon2;
    ctx.flags = ARGON2_DEFAULT_FLAGS;
    auto& blocks = argon2_blocks();
    auto block = blocks.take();
    // Argon2 calls the allocation callbacks on this thread, even when several lanes run on threads
    // of their own, so a thread_local reaches them. Without a block this is null and the callbacks
    // use malloc.
    t_block = block.get();
    const int rc = argon2_verify_ctx(&ctx, reinterpret_cast<const char*>(phc->hash.data()), type);
    // Cleared before the block goes back: another thread may get it at once, and a later Argon2
    // run here must not write into it.
    t_block = nullptr;
    blocks.give_back(std::move(block));
    return rc == ARGON2_OK;
}

}  // namespace

// Malformed text is an error, while a well-formed hash of another algorithm, such as
// "$scrypt$...", is just no match. The text is copied into a string because the parsers behind it
// need a terminating NUL.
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
    return argon2_verify_kept(std::string(phc), password, type);
}

RepoResult<bool> verify_password(const Db& db, std::string_view username, std::string_view password) {
    auto account = verify_password_account(db, username, password);
    if (!account) return std::unexpected(account.error());
    // Tests for presence, not for a non-empty id: an account whose id is NULL comes back as an
    // empty string and still counts as verified.
    return account->has_value();
}

RepoResult<std::optional<std::string>> verify_password_account(const Db& db, std::string_view username,
                                                               std::string_view password) {
    auto check = check_password(db, username, password);
    if (!check) return std::unexpected(check.error());
    return std::move(check->account);
}

// Three outcomes besides errors: an empty PasswordCheck for an unknown name, true without an
// account for a wrong password, true with the account id for the right one. Id and hash come from
// the same row, so the id belongs to the account whose password was checked.
RepoResult<PasswordCheck> check_password(const Db& db, std::string_view username, std::string_view password) {
    // Declared outside the block so that the values outlive the statement and connection they are
    // read from.
    std::optional<std::string> stored, account;
    {
        auto conn = repo::db::connect(db);
        if (!conn) return std::unexpected(conn.error());
        auto st = conn->prepare("SELECT pw_hash, account_id FROM users WHERE username = ?");
        if (!st) return std::unexpected(RepoError::sqlite(st.error()));
        if (auto b = st->bind(1, username); !b) return std::unexpected(RepoError::sqlite(b.error()));
        auto row = st->step();
        if (!row) return std::unexpected(RepoError::sqlite(row.error()));
        if (!*row) return PasswordCheck{};
        stored = st->get_text("pw_hash");
        account = st->get_opt_text("account_id").value_or(std::string());
    }
    // The connection is closed before the slow hash runs.
    auto ok = verify_phc(*stored, password);
    if (!ok) return std::unexpected(ok.error());
    if (!*ok) return PasswordCheck{true, std::nullopt};
    return PasswordCheck{true, std::move(account)};
}

// None means no such user; an empty string means the user exists but its account_id is NULL.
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

// The answer holds only for the moment of the lookup. A write that depends on it has to repeat the
// test in its own statement or transaction, as store_password does.
RepoResult<bool> still_account(const Db& db, std::string_view username, std::string_view account_id) {
    // Qualified because the parameter account_id hides the function of that name.
    auto account = handlers::auth::account_id(db, username);
    if (!account) return std::unexpected(account.error());
    return *account && **account == account_id;
}

// The name is checked before the slow hash, and the hash is done before the connection is opened.
RepoResult<void> create_user_record(const Db& db, std::string_view username, std::string_view password) {
    if (!valid_username(username)) return std::unexpected(RepoError::invalid(std::string(kUsernameRuleText)));
    auto hash = hash_password(password);
    if (!hash) return std::unexpected(hash.error());
    auto conn = repo::db::connect(db);
    if (!conn) return std::unexpected(conn.error());
    // The first user in an empty table becomes the administrator. Test and insert are one
    // statement, and SQLite lets one writer in at a time, so two simultaneous first users cannot
    // both get the flag.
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

namespace {

// Without an account id the bound NULL makes "? IS NULL" true and the name alone decides. With
// one, the same statement checks that the name still belongs to that account, leaving no gap
// between check and write.
RepoResult<void> store_password(const Db& db, std::string_view username, std::optional<std::string_view> account_id,
                                std::string_view new_password) {
    auto hash = hash_password(new_password);
    if (!hash) return std::unexpected(hash.error());
    auto conn = repo::db::connect(db);
    if (!conn) return std::unexpected(conn.error());
    auto st = conn->prepare(
        "UPDATE users SET pw_hash = ? WHERE username = ? AND (? IS NULL OR account_id = ?) RETURNING username");
    if (!st) return std::unexpected(RepoError::sqlite(st.error()));
    if (auto b = st->bind_all(*hash, username, account_id, account_id); !b)
        return std::unexpected(RepoError::sqlite(b.error()));
    auto row = st->step();
    if (!row) return std::unexpected(RepoError::sqlite(row.error()));
    // RETURNING gives a row only for an updated user, so no row means the name is gone or belongs
    // to another account.
    if (!*row) return std::unexpected(RepoError::not_found("user"));
    // A row is handed out before the statement has ended, and SQLite commits a lone write when it
    // ends, so a failure can still turn up here.
    if (auto r = st->run(); !r) return std::unexpected(RepoError::sqlite(r.error()));
    return {};
}

}  // namespace

RepoResult<void> set_password(const Db& db, std::string_view username, std::string_view new_password) {
    return store_password(db, username, std::nullopt, new_password);
}

RepoResult<void> set_password_for_account(const Db& db, std::string_view username, std::string_view account_id,
                                          std::string_view new_password) {
    return store_password(db, username, account_id, new_password);
}

// ---- LoginLimiter ----

LoginLimiter::LoginLimiter(std::shared_ptr<common::Clock> clock, std::size_t capacity)
    : clock_(clock ? std::move(clock) : common::system_clock()), capacity_(capacity ? capacity : 1) {}

// The key is a SHA-256 digest, already evenly spread, so its first bytes serve as the hash. memcpy
// avoids any demand on alignment.
std::size_t LoginLimiter::KeyHash::operator()(const Key& k) const noexcept {
    std::size_t h;
    std::memcpy(&h, k.data(), sizeof h);
    return h;
}

// Digests keep every key at 32 bytes, so a very long name takes no more room than a short one.
LoginLimiter::Key LoginLimiter::key_of(std::string_view name) { return repo::sha256(name); }

// The wait doubles with each failure: 2 s after one, 4 s after two, 32 s after five, and from six
// on 64 cut to 60. Capping the exponent also keeps the shift in range. As with the other _locked
// methods, the caller holds mu_.
bool LoginLimiter::locked_locked(const Key& key, Clock::time_point now) const {
    auto it = entries_.find(key);
    if (it == entries_.end()) return false;
    const std::uint32_t exp = std::min<std::uint32_t>(it->second.failures, 6);
    const std::int64_t wait = std::min<std::int64_t>(std::int64_t{1} << exp, 60);
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - it->second.last_failure).count();
    return elapsed < wait;
}

// Both ordered sets hold (last_failure, key) pairs that must match the entry, so they are cleared
// with its current time before the entry goes. For a real account the erase from guesses_ finds
// nothing.
void LoginLimiter::erase_locked(std::unordered_map<Key, Entry, KeyHash>::iterator it) {
    by_failure_.erase({it->second.last_failure, it->first});
    guesses_.erase({it->second.last_failure, it->first});
    entries_.erase(it);
}

// by_failure_ is ordered by time, so the loop stops at the first entry that is still recent and
// does not scan the rest.
void LoginLimiter::drop_idle_locked(Clock::time_point now) {
    while (!by_failure_.empty() && now - by_failure_.begin()->first >= kIdleDrop)
        erase_locked(entries_.find(by_failure_.begin()->second));
}

// A success forgets the name's failures altogether; a failure creates or updates its entry and
// files it under the new time.
void LoginLimiter::record_locked(const Key& key, bool success, bool account, Clock::time_point now) {
    drop_idle_locked(now);
    auto it = entries_.find(key);
    if (success) {
        if (it != entries_.end()) erase_locked(it);
        return;
    }
    if (it == entries_.end()) {
        if (entries_.size() >= capacity_) {
            // Only a made-up name's entry makes room; a real account's back-off stays.
            if (guesses_.empty()) return;
            // Evicts the made-up name whose last failure is oldest.
            erase_locked(entries_.find(guesses_.begin()->second));
        }
        it = entries_.emplace(key, Entry{}).first;
    } else {
        // Taken out under the old time before last_failure changes; otherwise stale pairs would
        // stay behind and point to the wrong entry or to none.
        by_failure_.erase({it->second.last_failure, key});
        guesses_.erase({it->second.last_failure, key});
    }
    // Stops at the maximum, since wrapping to 0 would shorten the wait again.
    if (it->second.failures < UINT32_MAX) ++it->second.failures;
    it->second.last_failure = now;
    // The latest failure decides, so a name moves in or out of guesses_ when an account by that
    // name has been created or deleted since.
    it->second.account = account;
    by_failure_.emplace(now, key);
    if (!account) guesses_.emplace(now, key);
}

// True when a failure of this name could not be recorded: the table is full, nothing can be
// evicted and the name has no entry. Such a name is refused, as it could otherwise be tried
// without any back-off.
bool LoginLimiter::full_for_locked(const Key& key) const {
    return entries_.size() >= capacity_ && guesses_.empty() && !entries_.contains(key);
}

bool LoginLimiter::locked(std::string_view name) {
    const Key key = key_of(name);
    std::lock_guard lock(mu_);
    const auto now = clock_->steady_now();
    // Done before the capacity test, so that expired entries do not make the table look full.
    drop_idle_locked(now);
    return full_for_locked(key) || locked_locked(key, now);
}

void LoginLimiter::record(std::string_view name, bool success, bool account) {
    const Key key = key_of(name);
    std::lock_guard lock(mu_);
    record_locked(key, success, account, clock_->steady_now());
}

// Tests the back-off and reserves the name under one lock. Only one attempt per name runs at a
// time; otherwise many parallel guesses could pass before the first failure was recorded. The
// limiter must outlive the Attempt, which points back to it.
std::expected<LoginLimiter::Attempt, LoginLimiter::Refusal> LoginLimiter::begin_attempt(std::string_view name) {
    const Key key = key_of(name);
    std::lock_guard lock(mu_);
    const auto now = clock_->steady_now();
    drop_idle_locked(now);
    if (full_for_locked(key) || locked_locked(key, now)) return std::unexpected(Refusal::Locked);
    if (!in_flight_.insert(key).second) return std::unexpected(Refusal::Busy);
    return Attempt(this, key);
}

// Records the outcome and releases the name under one lock, so the next attempt already sees the
// new back-off. A second call does nothing.
void LoginLimiter::Attempt::finish(bool success, bool account) {
    if (!owner_) return;
    std::lock_guard lock(owner_->mu_);
    owner_->record_locked(key_, success, account, owner_->clock_->steady_now());
    owner_->in_flight_.erase(key_);
    // Turns the destructor into a no-op; the guard has its own reference to the mutex and still
    // unlocks it.
    owner_ = nullptr;
}

// An attempt dropped without finish, for example after a store error, frees the name and counts
// neither as failure nor as success.
LoginLimiter::Attempt::~Attempt() {
    if (!owner_) return;
    std::lock_guard lock(owner_->mu_);
    owner_->in_flight_.erase(key_);
}

// May include idle entries, which are dropped only by locked, record, begin_attempt and finish.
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

// Only looks: unlike begin_attempt it does not reserve the name until the outcome is recorded.
bool login_rate_check(LoginLimiter& limiter, std::string_view name) { return limiter.locked(name); }
void login_rate_record(LoginLimiter& limiter, std::string_view name, bool success) { limiter.record(name, success); }

}  // namespace pixoraserver::server::handlers::auth
