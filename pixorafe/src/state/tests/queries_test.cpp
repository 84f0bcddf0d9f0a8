/*
 * Checks the library's read side: day headings and text helpers first, as plain functions, then
 * the queries against a real SQLite replica. Each Library test gets its own replica file, writes
 * rows through the fixture helpers and compares what the queries return, including after deletions
 * and dropped tables. The closing test fills a replica with an older schema, records every answer
 * of a reload, upgrades the file, and then expects equal answers together with query plans that
 * use the new indexes. That last part depends on the order in which library_statements() lists its
 * statements.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "library_fixture.hpp"
#include "pixorafe/ingest/memories.hpp"
#include "pixorafe/ingest/people.hpp"
#include "pixorafe/state/queries.hpp"
#include "pixorafe/sync/replica/sync_pass.hpp"
#include "rows_support.hpp"
#include "test_support.hpp"

namespace {

using namespace pixorafe::state;

// The offset is in minutes east of UTC, so 60 puts the local clock one hour ahead of taken_at.
TimelineItem at(std::string id, std::int64_t taken_at, std::int32_t offset = 0) {
    TimelineItem t;
    t.id = std::move(id);
    t.taken_at = taken_at;
    t.tz_offset_min = offset;
    return t;
}

constexpr std::int64_t JAN_2_2024_2330 = 1704238200;  // 2024-01-02 23:30 UTC

// A group is a heading, the index of its first row and the length of its run. Runs are formed from
// neighbouring rows only: in the split-day case the rows fall at 00:30 on 3 January, 22:30 on 2
// January and 00:30 on 3 January local time, so the third row opens a new group instead of joining
// the first.
TEST(DayGroups, HeadingsAndRuns) {
    // Adding the offset to these limits would overflow 64 bits: 1439 minutes are 86340 seconds on
    // top of MAX. The expected day numbers are those of the exact sum, floored: MAX alone is about
    // 106751991167300.65 days, and the offset lifts it to 106751991167301.64.
    constexpr std::int64_t MAX = std::numeric_limits<std::int64_t>::max();
    // With -1440 minutes the exact sum is about -106751991167301.65 days, which floors to ...302,
    // away from zero. Truncation would give ...301.
    constexpr std::int64_t MIN = std::numeric_limits<std::int64_t>::min();
    struct Case {
        const char* name;
        std::vector<TimelineItem> rows;
        std::vector<DayGroup> groups;
    } cases[] = {
        {"an hour east moves 23:30 UTC into the next day",
         {at("a", JAN_2_2024_2330, 60)},
         {{"Wed, 3 Jan 2024", 0, 1}}},
        {"no offset groups by the UTC day",
         {at("a", JAN_2_2024_2330), at("b", JAN_2_2024_2330 - 23 * 3600)},
         {{"Tue, 2 Jan 2024", 0, 2}}},
        {"a day split by another gives two equal headings",
         {at("a", JAN_2_2024_2330, 60), at("b", JAN_2_2024_2330 - 3600), at("c", JAN_2_2024_2330 - 7200, 180)},
         {{"Wed, 3 Jan 2024", 0, 1}, {"Tue, 2 Jan 2024", 1, 1}, {"Wed, 3 Jan 2024", 2, 1}}},
        {"before 1970 floors towards the past", {at("a", -1)}, {{"Wed, 31 Dec 1969", 0, 1}}},
        {"the epoch", {at("a", 0)}, {{"Thu, 1 Jan 1970", 0, 1}}},
        {"the largest time is past the calendar", {at("a", MAX, 1439)}, {{"day 106751991167301", 0, 1}}},
        {"the smallest time is past the calendar", {at("a", MIN, -1440)}, {{"day -106751991167302", 0, 1}}},
        {"nothing", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(day_groups(c.rows), c.groups);
    }
}

// Auckland is 13 hours ahead of UTC in January, so a heading that used the process zone would move
// row b from 2 to 3 January and row c from 1969 into 1970. Row a would not show the mistake, as it
// is on 3 January either way.
TEST(DayGroups, HeadingsIgnoreTheProcessZoneAndLocale) {
    const std::vector<TimelineItem> rows = {at("a", JAN_2_2024_2330, 60), at("b", JAN_2_2024_2330),
                                            at("c", -1)};
    // Taken before the environment changes, as the reference for the second run.
    const auto expected = day_groups(rows);
    const char* old_tz = std::getenv("TZ");
    // Copied because setenv() may invalidate the text that getenv() pointed to. Afterwards old_tz
    // serves only to tell whether TZ was set at all, which decides between restoring and unsetting
    // it.
    const std::string saved_tz = old_tz ? old_tz : "";
    ::setenv("TZ", "Pacific/Auckland", 1);
    ::tzset();
    // A null locale asks for the current setting without changing it. The returned text may be
    // overwritten by the next setlocale() call, hence the copy.
    const std::string saved_locale = std::setlocale(LC_ALL, nullptr);
    std::setlocale(LC_ALL, "C.UTF-8");
    const auto in_auckland = day_groups(rows);
    std::setlocale(LC_ALL, saved_locale.c_str());
    if (old_tz) ::setenv("TZ", saved_tz.c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
    // Compared only after zone and locale are restored, so that later tests in this process start
    // from the settings they would have had.
    EXPECT_EQ(in_auckland, expected);
    EXPECT_EQ(in_auckland.at(0).heading, "Wed, 3 Jan 2024");
    EXPECT_EQ(in_auckland.at(1).heading, "Tue, 2 Jan 2024");
    EXPECT_EQ(in_auckland.at(2).heading, "Wed, 31 Dec 1969");
}

// Day numbers count from 1 January 1970. Years below 0 carry a minus sign and years above 9999 a
// plus sign, with at least four digits. Outside the days -96465658 to 95026601 the heading falls
// back to the bare day number, and both sides of each limit are checked. Day 11016 is the leap day
// of 2000, a century year that has one because it divides by 400.
TEST(DayGroups, CalendarEdges) {
    EXPECT_EQ(day_heading(19725), "Wed, 3 Jan 2024");
    EXPECT_EQ(day_heading(-719528), "Sat, 1 Jan 0000");
    EXPECT_EQ(day_heading(-719529), "Fri, 31 Dec -0001");
    EXPECT_EQ(day_heading(2932897), "Sat, 1 Jan +10000");
    EXPECT_EQ(day_heading(95026601), "Tue, 31 Dec +262143");
    EXPECT_EQ(day_heading(95026602), "day 95026602");
    EXPECT_EQ(day_heading(-96465658), "Tue, 1 Jan -262144");
    EXPECT_EQ(day_heading(-96465659), "day -96465659");
    EXPECT_EQ(day_heading(11016), "Tue, 29 Feb 2000");
}

// Digits of either case are accepted. An odd number of digits, a letter beyond f or a space
// refuses the whole text; no partly decoded bytes come back.
TEST(DecodeHex, PairsOfDigits) {
    EXPECT_EQ(decode_hex(""), std::vector<std::uint8_t>{});
    EXPECT_EQ(decode_hex("00ffAb"), (std::vector<std::uint8_t>{0x00, 0xff, 0xab}));
    EXPECT_FALSE(decode_hex("abc"));
    EXPECT_FALSE(decode_hex("0g"));
    EXPECT_FALSE(decode_hex(" 1"));
}

// The input reads 50%_a\b' and the result 50\%\_a\\b'. The backslash has to be escaped as well,
// since it is the escape character itself. The quote stays as it is, because it means nothing in a
// LIKE pattern.
TEST(EscapeLike, OnlyTheThreeSpecials) {
    EXPECT_EQ(escape_like("50%_a\\b'"), "50\\%\\_a\\\\b'");
}

// Opens a new replica for each test. If SetUp() fails its assertion, gtest skips the test body, so
// r() is not reached with an empty optional.
class Library : public ::testing::Test {
protected:
    void SetUp() override {
        auto r = pixorafe::sync::replica::open_replica(dir.path() / "replica.sqlite");
        ASSERT_TRUE(r) << r.error().message();
        replica.emplace(std::move(*r));
    }
    Replica& r() { return *replica; }
    // A failed search marks the test as failed and yields an empty set. A case that expects no
    // hits therefore can't pass because of an error.
    IdSet search(std::string_view text) {
        auto ids = search_items(r(), text);
        EXPECT_TRUE(ids) << ids.error().message();
        return ids ? *ids : IdSet{};
    }

    // Declared before the replica so that it is destroyed after it: the connection closes while
    // the directory object still exists.
    pixorafe::sync::testing::TempDir dir;
    std::optional<Replica> replica;
};

using namespace pixorafe::testing;

// The rows go in as a, c, b, d, so insertion order can't pass for the expected order b, c, a. The
// deleted item d has the latest time and would come first if tombstones were read.
TEST_F(Library, TimelineReadsLiveItemsNewestFirst) {
    auto a = item("a", 100);
    a.tz_offset_min = -300;
    a.kind = pixorafe::sync::replica::ItemKind::Video;
    a.favorite = true;
    a.rotation = 3;
    a.thumb_hash = "t";
    a.filename = "a.mp4";
    a.placehash = "00ff";
    put_item(r(), a);
    put_item(r(), item("c", 200));
    put_item(r(), item("b", 200));
    auto gone = item("d", 300);
    gone.deleted_at = 5;
    put_item(r(), gone);

    auto t = load_timeline(r());
    ASSERT_TRUE(t) << t.error().message();
    ASSERT_EQ(t->size(), 3u);
    EXPECT_EQ((*t)[0].id, "b");  // same time: by id
    EXPECT_EQ((*t)[1].id, "c");
    const TimelineItem& first = (*t)[2];
    EXPECT_EQ(first.tz_offset_min, -300);
    EXPECT_TRUE(first.is_video);
    EXPECT_TRUE(first.favorite);
    EXPECT_EQ(first.rotation, 3);
    EXPECT_EQ(first.thumb_hash, "t");
    EXPECT_EQ(first.preview_hash, std::nullopt);
    EXPECT_EQ(first.filename, "a.mp4");
    EXPECT_EQ(first.placehash, "00ff");
    EXPECT_EQ((*t)[0].tz_offset_min, 0) << "NULL offset reads as 0";
    EXPECT_FALSE((*t)[0].is_video);
}

// Reloading writes into rows the caller already has. The risk is a field that keeps its old value,
// above all an optional one that is now NULL, so each result is compared with a load into new
// rows.
TEST_F(Library, TimelineRefillsUsedRowsAndKeepsOnlyAcceptedIds) {
    auto a = item("a", 100);
    a.thumb_hash = "t";
    put_item(r(), a);
    put_item(r(), item("b", 200));
    put_item(r(), item("c", 300));
    auto gone = item("d", 400);
    gone.deleted_at = 5;
    put_item(r(), gone);
    const auto fresh = load_timeline(r());
    ASSERT_TRUE(fresh);

    // Rows left by an earlier reload, longer and with every optional text set, read the same as new ones.
    TimelineItem used = at("stale-id-longer-than-any-short-string", 9, 60);
    used.favorite = used.is_video = true;
    used.rotation = 2;
    used.placehash = std::string(40, 'p');
    used.thumb_hash = used.preview_hash = used.filename = std::string(70, 'x');
    // An empty keep function accepts every id, as in the first two cases.
    struct Case {
        const char* name;
        std::size_t used_rows;
        std::function<bool(std::string_view)> keep;
        std::vector<std::string> ids;
    } cases[] = {
        {"fewer used rows than live ones", 1, {}, {"c", "b", "a"}},
        {"more used rows than live ones", 6, {}, {"c", "b", "a"}},
        {"a filter keeps its rows in order", 6, [](std::string_view id) { return id != "b"; }, {"c", "a"}},
        {"a filter that keeps nothing", 2, [](std::string_view) { return false; }, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<TimelineItem> rows(c.used_rows, used);
        // The vector goes in with stale rows and comes out holding just the accepted ones, while
        // the return value is the number of live items. The filter that keeps nothing still
        // returns 3.
        auto live = load_timeline(r(), rows, c.keep);
        ASSERT_TRUE(live) << live.error().message();
        EXPECT_EQ(*live, 3u) << "live items are counted before the filter";
        std::vector<TimelineItem> expected;
        for (const auto& id : c.ids)
            for (const auto& t : *fresh)
                if (t.id == id) expected.push_back(t);
        // Whole rows are compared, so a leftover thumb_hash or rotation fails the case as surely
        // as a wrong id.
        EXPECT_EQ(rows, expected);

        // The same from the rows kept between reloads; used rows and spare ones lend their
        // storage, and every row not handed out waits in the spare ones.
        TimelineRows kept;
        ASSERT_TRUE(load_timeline_rows(r(), kept));
        EXPECT_EQ(kept.size(), 3u);
        std::vector<TimelineItem> out(c.used_rows, used), spare(2, used);
        // Rows move between out and spare and none is lost. With 1 used and 2 spare rows, the 3
        // results take them all and spare ends empty; with 6 used and 2 spare, 3 are handed out
        // and 5 wait.
        kept.copy_to(out, c.keep, spare);
        EXPECT_EQ(out, expected);
        EXPECT_EQ(out.size() + spare.size(), c.used_rows + 2);
    }

    // Filled while the table still exists, so that the failed read further down has rows to clear.
    // Dropping the table must stay the last step, since nothing can read items after it.
    TimelineRows kept;
    ASSERT_TRUE(load_timeline_rows(r(), kept));
    ASSERT_TRUE(r().conn().exec("DROP TABLE items"));
    std::vector<TimelineItem> rows(2, used);
    EXPECT_FALSE(load_timeline(r(), rows, {}));
    EXPECT_TRUE(rows.empty()) << "a failed load leaves no stale row";
    EXPECT_FALSE(load_timeline_rows(r(), kept));
    EXPECT_TRUE(kept.empty()) << "nor a failed read kept between reloads";
}

// A search looks for the text anywhere in a filename, tag name, detected label or recognised text.
// Filenames come in pairs where an unescaped wildcard would show: "50%" would also find 5000.jpg,
// and "a_b" would also find axb.jpg.
TEST_F(Library, SearchMatchesFourSourcesLiterally) {
    auto named = [&](std::string id, std::string filename) {
        auto i = item(id, 1);
        i.filename = std::move(filename);
        put_item(r(), i);
    };
    named("pct", "sale 50% off.jpg");
    named("five", "5000.jpg");
    named("under", "a_b.jpg");
    named("axb", "axb.jpg");
    // The name is spelled as UTF-8 bytes. The hex escape ends at the r because that is no hex
    // digit; a letter from a to f there would be read as part of the escape.
    named("umlaut", "\xc3\x84rger.jpg");  // capital A with diaeresis
    named("slash", "back\\slash.jpg");
    put_item(r(), item("tagged", 1));
    put_item(r(), item("unlinked", 1));
    put_item(r(), item("deadtag", 1));
    put_item(r(), item("labelled", 1));
    put_item(r(), item("texted", 1));
    put_tag(r(), "t1", "Beach");
    link_tag(r(), "t1", "tagged");
    // The tag is live but the link is removed, so "beach" must not find this item.
    link_tag(r(), "t1", "unlinked", 7);
    put_tag(r(), "t2", "Sunset", 9);
    // The opposite case: a live link to a deleted tag, which "sunset" must not find either.
    link_tag(r(), "t2", "deadtag");
    detections(r(), "labelled", {"dog"}, {});
    detections(r(), "texted", {}, {"Hello World"});

    struct Case {
        const char* text;
        IdSet ids;
    } cases[] = {
        {"50%", {"pct"}},
        {"50", {"pct", "five"}},
        {"a_b", {"under"}},
        {"back\\slash", {"slash"}},
        {"beach", {"tagged"}},
        {"BEACH", {"tagged"}},
        {"sunset", {}},
        {"\xc3\xa4rger", {}},  // small a with diaeresis: SQLite folds ASCII only
        {"\xc3\x84rger", {"umlaut"}},
        {"DOG", {"labelled"}},
        {"world", {"texted"}},
        {"nothing like it", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(search(c.text), c.ids);
    }
}

// Tags of an item are ordered by name and then by id. tb is written before ta under the same name,
// so only the id tie-break puts ta first.
TEST_F(Library, TagsAlbumsPeopleAndLookups) {
    for (const char* id : {"i1", "i2", "i3"}) put_item(r(), item(id, 1));
    put_tag(r(), "tb", "beach");
    put_tag(r(), "ta", "beach");
    put_tag(r(), "tz", "alps");
    put_tag(r(), "td", "dead", 3);
    link_tag(r(), "tb", "i1");
    link_tag(r(), "ta", "i1");
    link_tag(r(), "tz", "i1");
    link_tag(r(), "td", "i1");
    link_tag(r(), "tb", "i2", 4);
    auto tags = item_tags(r());
    ASSERT_TRUE(tags);
    // Only i1 has an entry. The one link of i2 is removed, and an item without live tags is left
    // out of the map instead of getting an empty list.
    ASSERT_EQ(tags->size(), 1u);
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(tags->at("i1"), (Pairs{{"tz", "alps"}, {"ta", "beach"}, {"tb", "beach"}}));

    // The lookup is by owner and exact name, and deleted tags don't count. Unlike the search it
    // respects case: "Alps" finds nothing.
    EXPECT_EQ(tag_id_by_name(r(), "ann", "alps"), "tz");
    EXPECT_EQ(tag_id_by_name(r(), "bob", "alps"), std::nullopt);
    EXPECT_EQ(tag_id_by_name(r(), "ann", "dead"), std::nullopt);
    EXPECT_EQ(tag_id_by_name(r(), "ann", "Alps"), std::nullopt);

    put(r(), Row(AlbumRow{"b-album", "ann", "Trip", "user/ann", 0, std::nullopt}));
    put(r(), Row(AlbumRow{"a-album", "ann", "Trip", "user/ann", 0, std::nullopt}));
    put(r(), Row(AlbumRow{"empty", "ann", "Empty", "user/ann", 0, std::nullopt}));
    put(r(), Row(AlbumRow{"gone", "ann", "Gone", "user/ann", 0, 5}));
    put(r(), Row(AlbumItemRow{"a-album", "i1", "ann", 1, "user/ann", 0, std::nullopt}));
    put(r(), Row(AlbumItemRow{"a-album", "i2", "ann", 1, "user/ann", 0, std::nullopt}));
    // The only entry of this album is removed, yet the album itself is live, so it is listed with
    // a count of 0. The album "gone" is deleted and is not listed.
    put(r(), Row(AlbumItemRow{"empty", "i1", "ann", 1, "user/ann", 0, 6}));
    auto albums = albums_with_counts(r());
    ASSERT_TRUE(albums);
    EXPECT_EQ(*albums, (std::vector<AlbumSummary>{{"empty", "Empty", 0}, {"a-album", "Trip", 2}, {"b-album", "Trip", 0}}));

    // Faces assigned by a test connection: p2 shows two items, p1 one (twice).
    detections(r(), "i1", {}, {}, {{1, 0}, {0, 1}});
    detections(r(), "i2", {}, {}, {{1, 0}});
    detections(r(), "i3", {}, {}, {{1, 0}});
    // The fixture stores faces without a person, so the test assigns them by SQL. Face 0 of i2 and
    // of i3 goes to p2, and both faces of i1 go to p1.
    ASSERT_TRUE(r().conn().exec("UPDATE item_faces SET person_id = 'p2' WHERE face_idx = 0 AND item_id != 'i1'"));
    ASSERT_TRUE(r().conn().exec("UPDATE item_faces SET person_id = 'p1' WHERE item_id = 'i1'"));
    auto ppl = people(r());
    ASSERT_TRUE(ppl);
    // The count is of items, not faces, so p1 has 1 despite two faces. p2 comes first with its 2
    // items, although p1 sorts before it by id.
    EXPECT_EQ(*ppl, (std::vector<PersonSummary>{{"p2", 2, "i2"}, {"p1", 1, "i1"}}));
    auto of_p2 = person_items(r(), "p2");
    ASSERT_TRUE(of_p2);
    EXPECT_EQ(*of_p2, (IdSet{"i2", "i3"}));

    // A failing statement is an error, not an empty answer.
    ASSERT_TRUE(r().conn().exec("DROP TABLE item_faces"));
    EXPECT_FALSE(person_items(r(), "p2"));
    EXPECT_FALSE(people(r()));
}

// An item in the trash, or gone from the replica altogether, is no picture of its person and no
// entry that its album shows; the person whose pictures are all gone is no longer listed.
TEST_F(Library, ItemsInTheTrashOrGoneLeaveThePeopleAndTheAlbumCounts) {
    for (const char* id : {"i1", "i2", "i3"}) put_item(r(), item(id, 1));
    put(r(), Row(AlbumRow{"al", "ann", "Trip", "user/ann", 0, std::nullopt}));
    for (const char* id : {"i1", "i2", "i3"}) put(r(), Row(AlbumItemRow{"al", id, "ann", 1, "user/ann", 0, std::nullopt}));
    for (const char* id : {"i1", "i2", "i3"}) detections(r(), id, {}, {}, {{1, 0}});
    // Clustering gets the same model revision that detections() stored. The three faces have equal
    // embeddings and so end up as one person.
    auto clustered = pixorafe::ingest::people::cluster_people(r(), vision::models::model_pack_revision());
    ASSERT_TRUE(clustered);
    ASSERT_EQ(*clustered, 1);
    // The id is built from i1 and its face 0. It stays the person's id in the later cases, even
    // when i1 is no longer one of the pictures.
    const std::string person = "p:i1:0";
    // Writes the whole row again with deleted_at set, so the item stays in the replica as a
    // tombstone.
    auto trash = [&](const char* id) {
        auto it = item(id, 1);
        it.deleted_at = 7;
        put_item(r(), it);
    };
    // Removes the row from the replica itself, leaving no tombstone behind.
    auto vanish = [&](const char* id) {
        auto done = pixorafe::sync::replica::discard_local_row(r(), Row(item(id, 1)));
        ASSERT_TRUE(done) << done.error().message();
    };
    // The cases build on each other: each change applies to what the previous ones left, so they
    // can't be reordered or run alone. The person's cover moves from i1 to i2 to i3 as pictures
    // go, and with the last one the person drops out of the list.
    struct Case {
        const char* name;
        std::function<void()> change;
        std::vector<PersonSummary> people;
        std::int64_t album_count;
    } cases[] = {
        {"all live", [] {}, {{person, 3, "i1"}}, 3},
        {"the cover in the trash", [&] { trash("i1"); }, {{person, 2, "i2"}}, 2},
        {"the next cover gone from the replica", [&] { vanish("i2"); }, {{person, 1, "i3"}}, 2},
        {"the last picture in the trash", [&] { trash("i3"); }, {}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.change();
        auto ppl = people(r());
        ASSERT_TRUE(ppl) << ppl.error().message();
        EXPECT_EQ(*ppl, c.people);
        auto albums = albums_with_counts(r());
        ASSERT_TRUE(albums) << albums.error().message();
        ASSERT_EQ(albums->size(), 1u);
        EXPECT_EQ(albums->front().item_count, c.album_count);
    }
}

// Everything the reload reads, as one comparable value.
struct Reloaded {
    std::vector<TimelineItem> timeline;
    IdSet search, person;
    ItemTags tags;
    std::vector<AlbumSummary> albums;
    std::vector<PersonSummary> people;
    std::optional<std::string> tag;
    // No real count is negative, so a value that of() never filled can't equal a filled one.
    std::int64_t unassigned = -1;
    std::vector<pixorafe::ingest::memories::Memory> memories;

    static Reloaded of(Replica& r) {
        Reloaded x;
        // Unwraps a result. A failure is recorded and replaced by an empty value, so the remaining
        // queries still run. Two failed reads would compare equal, but the test has failed by
        // then.
        auto must = [](auto result) {
            EXPECT_TRUE(result.has_value());
            return result ? std::move(*result) : std::remove_cvref_t<decltype(*result)>{};
        };
        x.timeline = must(load_timeline(r));
        x.search = must(search_items(r, "beach"));
        x.person = must(person_items(r, "p1"));
        x.tags = must(item_tags(r));
        x.albums = must(albums_with_counts(r));
        // The qualified name is needed because the data member people hides the function of that
        // name inside this struct.
        x.people = must(pixorafe::state::people(r));
        x.tag = tag_id_by_name(r, "ann", "beach");
        x.unassigned = must(pixorafe::ingest::people::count_unassigned_faces(r, vision::models::model_pack_revision()));
        x.memories = must(pixorafe::ingest::memories::load_memories(r));
        return x;
    }
    // Compares every member, so a query added to of() with a field of its own joins the before and
    // after comparison without further code.
    bool operator==(const Reloaded&) const = default;
};

using pixorafe::sync::testing::plan_of;

// Shows two things about the index migration: a file written under the older schema gives the same
// answers after it, and the reload's statements really use the new indexes.
TEST(ReloadIndexes, AnOlderReplicaUpgradesAndTheReloadReadsItsIndexes) {
    pixorafe::sync::testing::TempDir dir;
    const auto path = dir.path() / "replica.sqlite";
    const auto migrations = pixorafe::sync::replica::replica_migrations();
    // Found by name, so migrations added later don't move the point at which the old schema stops.
    const auto with_indexes = std::ranges::find(migrations, std::string_view("reload_indexes"),
                                                &sqlite_migrate::Migration::name);
    ASSERT_NE(with_indexes, migrations.end());
    Reloaded before;
    {
        // A replica as the release before these indexes left it: every migration up to them.
        auto conn = sqlite_migrate::Connection::open_configured(path.string());
        ASSERT_TRUE(conn);
        // first(n) takes the migrations before reload_indexes and leaves that one out, so its
        // indexes don't exist yet.
        ASSERT_TRUE(sqlite_migrate::run_migrations(
            *conn, migrations.first(static_cast<std::size_t>(with_indexes - migrations.begin()))));
        Replica old(std::move(*conn));
        // Times are 25 hours apart. The odd items i1, i3 and i5 are named beach.jpg, and i5 is
        // also deleted.
        for (int i = 0; i < 6; ++i) {
            auto it = item(fmt::format("i{}", i), 1'700'000'000 + i * 90'000);
            it.filename = i % 2 ? "beach.jpg" : "city.jpg";
            if (i == 5) it.deleted_at = 9;
            put_item(old, it);
        }
        put_tag(old, "t1", "beach");
        put_tag(old, "t0", "alps", 4);
        link_tag(old, "t1", "i0");
        link_tag(old, "t1", "i2", 5);
        put(old, Row(AlbumRow{"a1", "ann", "Trip", "user/ann", 0, std::nullopt}));
        put(old, Row(AlbumItemRow{"a1", "i0", "ann", 1, "user/ann", 0, std::nullopt}));
        put(old, Row(AlbumItemRow{"a1", "i1", "ann", 1, "user/ann", 0, 3}));
        detections(old, "i0", {"beach"}, {}, {{1, 0}, {0, 1}});
        detections(old, "i1", {}, {}, {{1, 0}});
        detections(old, "i2", {}, {}, {{0, 1}});
        // Two faces get people, one stays without; one of another model revision never gets one.
        ASSERT_TRUE(old.conn().exec("UPDATE item_faces SET person_id = 'p1' WHERE item_id IN ('i0', 'i1') AND face_idx = 0"));
        // detections() can only store the installed revision, so an older one has to be set
        // afterwards.
        ASSERT_TRUE(old.conn().exec("UPDATE item_faces SET model_rev = 'older' WHERE item_id = 'i2'"));
        // Confirms that the index is absent here. Without this check, the plans further down would
        // not show that the upgrade brought it.
        EXPECT_EQ(plan_of(old, "SELECT DISTINCT item_id FROM item_faces WHERE person_id = ?").find("idx_item_faces_person"),
                  std::string::npos);
        // Read while this connection is open; the block then closes it before the same file is
        // opened again.
        before = Reloaded::of(old);
    }
    EXPECT_EQ(before.timeline.size(), 5u);
    // i0 matches through its tag and label, the others through their filenames. i5 is included
    // although it is deleted: the search doesn't filter by deletion, while the timeline above
    // leaves i5 out. The tag link of i2 is removed, so i2 is no match.
    EXPECT_EQ(before.search, (IdSet{"i0", "i1", "i3", "i5"}));
    EXPECT_EQ(before.person, (IdSet{"i0", "i1"}));
    // This is face 1 of i0. The face of i2 has no person either, but belongs to another revision
    // and is not counted.
    EXPECT_EQ(before.unassigned, 1);

    // Opening the replica applies the migrations still to be run, which is the upgrade under test.
    auto upgraded = pixorafe::sync::replica::open_replica(path);
    ASSERT_TRUE(upgraded) << upgraded.error().message();
    Replica& r = *upgraded;
    auto last = r.conn().prepare("SELECT MAX(version) AS v FROM schema_migrations");
    ASSERT_TRUE(last && *last->step());
    // Holds as long as versions are numbered from 1 without gaps, so that the highest one equals
    // the number of migrations.
    EXPECT_EQ(last->get_int("v"), static_cast<std::int64_t>(migrations.size()));
    EXPECT_EQ(Reloaded::of(r), before) << "the indexes change no answer";

    // Each statement of the reload against the index that serves it. None may scan the face rows
    // (each carries its embedding) or sort the timeline.
    struct Expect {
        std::string_view operation;
        const char* reads;  // a step of the plan; none where a scan of a small table is fine
    };
    // Matched to library_statements() by position, so a statement that is added or moved there
    // needs the same change here. For the text search a scan is expected even with an index, since
    // a match anywhere in the text can't be sought; the covering index only spares reading the
    // full rows.
    const std::vector<Expect> expected = {
        {"load_timeline", "SCAN items USING COVERING INDEX idx_items_live"},
        {"search_items", "SCAN items USING COVERING INDEX idx_items_filename"},
        {"search_items", nullptr},
        {"search_items", "USING COVERING INDEX sqlite_autoindex_item_labels_1"},
        {"search_items", nullptr},
        {"person_items", "SEARCH item_faces USING COVERING INDEX idx_item_faces_person (person_id=?)"},
        {"item_tags", "SCAN t USING COVERING INDEX idx_tags_name"},
        {"albums_with_counts", "SEARCH ai USING COVERING INDEX idx_album_items_live (album_id=? AND deleted_at=?)"},
        {"people", "SEARCH item_faces USING COVERING INDEX idx_item_faces_person (person_id>?)"},
        {"tag_id_by_name", "SEARCH tags USING INDEX idx_tags_name (name=?)"},
        {"timeline_row", "SEARCH items USING INDEX sqlite_autoindex_items_1 (id=?)"},
        {"tags_of_item", "SEARCH it USING INDEX sqlite_autoindex_item_tags_1 (tag_id=? AND item_id=?)"},
    };
    const auto statements = library_statements();
    // Must stop the test on a mismatch, because the loop uses the same index for both lists.
    ASSERT_EQ(statements.size(), expected.size());
    for (std::size_t i = 0; i < statements.size(); ++i) {
        SCOPED_TRACE(statements[i].sql);
        EXPECT_EQ(statements[i].operation, expected[i].operation);
        const std::string plan = plan_of(r, statements[i].sql);
        if (expected[i].reads) {
            EXPECT_NE(plan.find(expected[i].reads), std::string::npos) << plan;
        }
        // The newline marks the end of a plan step, so only a scan of the bare table matches.
        // "SCAN items USING COVERING INDEX ..." goes on after the table name and is allowed.
        EXPECT_EQ(plan.find("SCAN item_faces\n"), std::string::npos) << plan;
        EXPECT_EQ(plan.find("SCAN items\n"), std::string::npos) << plan;
    }
    // SQLite reports a separate sorting step as TEMP B-TREE. Its absence means that the index
    // already delivers the order. Positions 0 and 6 are load_timeline and item_tags in the list
    // above.
    EXPECT_EQ(plan_of(r, statements[0].sql).find("TEMP B-TREE"), std::string::npos);
    EXPECT_EQ(plan_of(r, statements[6].sql).find("TEMP B-TREE"), std::string::npos);
    // The reload's other two statements: the clustering check and the memories' items.
    EXPECT_NE(plan_of(r, "SELECT COUNT(*) AS n FROM item_faces WHERE person_id IS NULL AND model_rev = ?")
                  .find("SEARCH item_faces USING COVERING INDEX idx_item_faces_person (person_id=? AND model_rev=?)"),
              std::string::npos);
    // COVERING means that SQLite answers from the index alone. A column selected here that
    // idx_items_live doesn't hold would send each row back to the table and fail this check.
    EXPECT_NE(plan_of(r, "SELECT id, taken_at, tz_offset_min, lat, lon FROM items WHERE deleted_at IS NULL")
                  .find("SCAN items USING COVERING INDEX idx_items_live"),
              std::string::npos);
}

}  // namespace
