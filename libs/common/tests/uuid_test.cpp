/*
 * Checks the text form of version 4 UUIDs, first from fixed bytes and then from freshly generated
 * ones.
 */
#include "common/uuid.hpp"

#include <gtest/gtest.h>

#include <set>

TEST(Uuid, FixedBytesGetVersionAndVariant) {
    std::array<std::uint8_t, 16> b{};
    // All ones and all zeros together show the forced bits: the version digit is 4 both times, and
    // the variant digit keeps its low two bits, giving b or 8.
    b.fill(0xFF);
    EXPECT_EQ(common::uuid_v4_from_bytes(b), "ffffffff-ffff-4fff-bfff-ffffffffffff");
    b.fill(0x00);
    EXPECT_EQ(common::uuid_v4_from_bytes(b), "00000000-0000-4000-8000-000000000000");
}

TEST(Uuid, FreshIdsAreWellFormedAndDistinct) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const std::string id = common::new_uuid_v4();
        ASSERT_EQ(id.size(), 36u);
        for (std::size_t k : {8u, 13u, 18u, 23u}) EXPECT_EQ(id[k], '-');
        EXPECT_EQ(id[14], '4');
        EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
        for (char c : id) EXPECT_TRUE(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << id;
        EXPECT_TRUE(seen.insert(id).second);
    }
}
