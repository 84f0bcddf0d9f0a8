// Display texts of SyncError and how a pass classifies a failure.

#include "pixorafe/sync/sync_error.hpp"

#include <gtest/gtest.h>

namespace pixorafe::sync {
namespace {

using replica::ReplicaError;

// Holds SyncError values against fixed tables: the text each one displays, and the three questions
// a pass asks of a failed push or pull, namely whether it is transient, counts as an attempt, or
// means lost membership. Both tests need neither replica nor transport.
TEST(SyncError, DisplayTexts) {
    struct Case {
        SyncError e;
        std::string text;
    } cases[] = {
        {SyncError::offline("connection refused"), "offline: connection refused"},
        {SyncError::denied(""), "denied: "},
        {SyncError::denied("not a member of this scope"), "denied: not a member of this scope"},
        {SyncError::schema_mismatch(), "schema mismatch: update the app to sync"},
        {SyncError::server("invalid: bad scope: x"), "server: invalid: bad scope: x"},
        {SyncError::from_replica(ReplicaError::sqlite_message("database is locked")),
         "server: replica: sqlite: database is locked"},
        {SyncError::from_replica(ReplicaError::migration("m")), "server: replica: migration: m"},
        {SyncError::from_replica(ReplicaError::bad_row("r")), "server: replica: bad replica row: r"},
    };
    // Each kind puts its own prefix before the detail, even an empty one, so denied("") still ends
    // in a colon and a space. A wrapped ReplicaError keeps its own prefixes: "database is locked"
    // becomes "server: replica: sqlite: database is locked".
    for (const auto& c : cases) {
        EXPECT_EQ(c.e.message(), c.text);
        EXPECT_EQ(fmt::format("{}", c.e), c.text);
    }
}

// No case sets two flags, and offline, schema mismatch and most denials set none. A server error
// counts with status 500 or without a status, but not with 502, 503 or 504. Text alone does not
// settle a 403: the same "http 403" is a membership loss only when built by denied_not_member.
TEST(SyncError, OnlyLastingServerFailuresCountAsAttempts) {
    struct Case {
        SyncError e;
        bool transient;
        bool counts;
        bool membership_loss;
    } cases[] = {
        {SyncError::server("500", 500), false, true, false},
        {SyncError::server("bad response body: x"), false, true, false},
        {SyncError::server("502", 502), true, false, false},
        {SyncError::server("503", 503), true, false, false},
        {SyncError::server("504", 504), true, false, false},
        {SyncError::server_busy("sqlite: database is locked"), true, false, false},
        {SyncError::offline("x"), false, false, false},
        {SyncError::schema_mismatch(), false, false, false},
        {SyncError::denied("not a member of this scope"), false, false, true},
        {SyncError::denied_not_member("http 403", 403), false, false, true},
        {SyncError::denied("http 403", 403), false, false, false},
        {SyncError::denied("unauthorized", 401), false, false, false},
        {SyncError::denied("too many requests", 429), false, false, false},
        {SyncError::denied("token revoked"), false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.e.message());
        EXPECT_EQ(c.e.is_transient(), c.transient);
        EXPECT_EQ(c.e.counts_as_attempt(), c.counts);
        EXPECT_EQ(c.e.is_membership_loss(), c.membership_loss);
    }
}

}  // namespace
}  // namespace pixorafe::sync
