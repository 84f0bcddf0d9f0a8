#include "sqlite-migrate/sqlite.hpp"

#include <gtest/gtest.h>

#include <string>

using sqlite_migrate::Connection;
using sqlite_migrate::SqliteFailure;

TEST(SqliteFailureText, FormsByWhatIsKnown) {
    struct Case {
        int code;
        std::string message;
        std::string text;
    } cases[] = {
        {1, "no such table: t", "no such table: t (code 1)"},
        {5, "", "an SQLite error (code 5)"},
        {0, "failed to process a string", "failed to process a string"},
        {0, "", "an SQLite error"},
    };
    for (const auto& c : cases) EXPECT_EQ((SqliteFailure{c.code, c.message}.text()), c.text) << c.message;
}

TEST(SqliteWrapper, RefusesNulBeforeSqlite) {
    auto c = Connection::open(":memory:");
    ASSERT_TRUE(c);
    std::string sql("SELECT 1;\0 DROP TABLE x", 23);
    auto e = c->exec(sql);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().text(), "failed to process a string");
    auto p = c->prepare(sql);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().text(), "failed to process a string");
}

TEST(SqliteWrapper, ReportsConnectionMessageAndCode) {
    auto c = Connection::open(":memory:");
    ASSERT_TRUE(c);
    auto e = c->exec("SELECT * FROM nowhere");
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().text(), "no such table: nowhere (code 1)");
}
