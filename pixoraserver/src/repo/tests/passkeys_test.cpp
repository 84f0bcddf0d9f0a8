/*
 * Checks how passkey records are saved, listed, touched and looked up by credential id, each test
 * on its own database. Records go in through a save and are read back through the list and owner
 * calls to see what was kept. Where a stored time decides the outcome, plain SQL sets it after the
 * saves, since clock times taken within one test would hardly differ.
 */
#include <gtest/gtest.h>

#include "pixoraserver_repo/passkeys.hpp"
#include "test_support.hpp"

namespace {

using namespace pixoraserver::repo;
using namespace pixoraserver::repo::passkeys;
using repo_test::TestDb;

TEST(Passkeys, SaveListTouch) {
    TestDb t;
    // The escape, the double space and the exponent would hardly survive parsing and writing the
    // JSON again, so the comparison below holds only if the text itself is stored.
    const std::string json = R"({"cred":{"id":"AQID","pub":"\u00e9x"},  "n":[1,2.5e3]})";
    ASSERT_TRUE(save_passkey(t.db, "amy", "cred-1", json, "laptop"));
    auto listed = list_passkeys(t.db, "amy");
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    const auto& p = (*listed)[0];
    EXPECT_EQ(p.cred_id, "cred-1");
    EXPECT_EQ(p.username, "amy");
    EXPECT_EQ(p.passkey_json, json);  // byte for byte
    EXPECT_EQ(p.label, "laptop");
    ASSERT_TRUE(p.created_at);
    EXPECT_GE(*p.created_at, now_unix() - 5);
    EXPECT_FALSE(p.last_used_at);

    ASSERT_TRUE(touch_passkey(t.db, "cred-1"));
    EXPECT_TRUE((*list_passkeys(t.db, "amy"))[0].last_used_at);
    // Touching an unknown credential counts as success, so the result does not tell whether a row
    // was there.
    EXPECT_TRUE(touch_passkey(t.db, "never-saved"));

    EXPECT_EQ(**passkey_owner(t.db, "cred-1"), "amy");
    auto none = passkey_owner(t.db, "never-saved");
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    EXPECT_TRUE(list_passkeys(t.db, "nobody")->empty());
}

TEST(Passkeys, SavingAgainForTheSameUserReplacesRecordAndKeepsTimes) {
    TestDb t;
    ASSERT_TRUE(save_passkey(t.db, "amy", "cred-1", "{}", "old"));
    // Fixed values far from the present: a second save that wrote a new created_at or cleared
    // last_used_at would show below.
    repo_test::exec(t.db, "UPDATE passkeys SET created_at = 100, last_used_at = 200");
    ASSERT_TRUE(save_passkey(t.db, "amy", "cred-1", "{\"v\":2}", std::nullopt));
    auto p = (*list_passkeys(t.db, "amy"))[0];
    EXPECT_EQ(p.passkey_json, "{\"v\":2}");
    EXPECT_FALSE(p.label);
    EXPECT_EQ(p.created_at, 100);
    EXPECT_EQ(p.last_used_at, 200);
}

TEST(Passkeys, ACredentialOfAnotherUserIsNeverMoved) {
    TestDb t;
    ASSERT_TRUE(save_passkey(t.db, "amy", "cred-1", "{\"amy\":1}", "amy's key"));
    auto r = save_passkey(t.db, "mallory", "cred-1", "{\"mallory\":1}", "stolen");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), RepoError::Kind::Forbidden);
    EXPECT_EQ(r.error().message(), "forbidden: passkey belongs to another user");
    EXPECT_EQ(**passkey_owner(t.db, "cred-1"), "amy");
    auto p = (*list_passkeys(t.db, "amy"))[0];
    EXPECT_EQ(p.passkey_json, "{\"amy\":1}");
    EXPECT_EQ(p.label, "amy's key");
    EXPECT_TRUE(list_passkeys(t.db, "mallory")->empty());
}

TEST(Passkeys, SameSecondIsOrderedByCredentialId) {
    TestDb t;
    ASSERT_TRUE(save_passkey(t.db, "amy", "c-b", "{}", std::nullopt));
    ASSERT_TRUE(save_passkey(t.db, "amy", "c-a", "{}", std::nullopt));
    ASSERT_TRUE(save_passkey(t.db, "amy", "c-old", "{}", std::nullopt));
    // c-b was saved before c-a, so equal times prove that the id, not the order of saving, breaks
    // the tie.
    repo_test::exec(t.db, "UPDATE passkeys SET created_at = 50 WHERE cred_id = 'c-old';"
                          "UPDATE passkeys SET created_at = 60 WHERE cred_id <> 'c-old'");
    auto listed = *list_passkeys(t.db, "amy");
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[0].cred_id, "c-old");
    EXPECT_EQ(listed[1].cred_id, "c-a");
    EXPECT_EQ(listed[2].cred_id, "c-b");
}

}  // namespace
