#pragma once
// The daily sweep of unreferenced blobs and stale staged uploads.

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "common/clock.hpp"
#include "pixoraserver_repo/blobs.hpp"
#include "pixoraserver_repo/db.hpp"

namespace pixoraserver::repo::sweep {

struct SweepCounts {
    std::uint64_t referenced = 0;             // distinct referenced hashes, per class, summed
    std::uint64_t deleted = 0;                // stored blobs deleted
    std::uint64_t stale_staging_deleted = 0;  // staging files deleted for their age
    bool operator==(const SweepCounts&) const = default;
};

inline constexpr std::int64_t kGraceSeconds = 2592000;         // 30 days
inline constexpr std::uint64_t kStagingAgeSeconds = 604800;    // 7 days
inline constexpr std::int64_t kPeriodSeconds = 86400;          // 24 hours

using ReferencedSets = std::map<BlobClass, std::set<std::string>>;

// Adds the hashes that `column` of live items (or items tombstoned after `cutoff`, or whose
// trash the library accepted after `cutoff`) names to the class's set. `column` must be one of the five hash columns of `items`.
RepoResult<void> referenced_hashes(sqlite_migrate::Connection& conn, std::string_view column, BlobClass c,
                                   std::int64_t cutoff, ReferencedSets& sets);

// One sweep. A stored blob goes when no item refers to it under its class AND it was last
// committed before the grace period; one committed within the grace period stays even when
// nothing refers to it yet (its item may still be on its way). A library without a single
// item row deletes no stored blob: the blobs beside it cannot be its own.
RepoResult<SweepCounts> run_sweep(const Db& db, BlobStore& store, std::int64_t grace_seconds);

// "SweepCounts { referenced: 1, deleted: 2, stale_staging_deleted: 3 }"
std::string format_counts(const SweepCounts& counts);

// One run as the sweep thread does it: the line "sweep: {counts}" or
// "sweep failed (will retry tomorrow): {error}", written to standard error.
void sweep_and_report(const Db& db, BlobStore& store, std::FILE* out = stderr);

// The body of the sweep thread: sweeps now, then every 24 hours after the previous sweep
// ended. Never returns.
[[noreturn]] void sweep_loop(Db db, std::shared_ptr<BlobStore> store,
                             std::shared_ptr<common::Clock> clock = common::system_clock());

}  // namespace pixoraserver::repo::sweep
