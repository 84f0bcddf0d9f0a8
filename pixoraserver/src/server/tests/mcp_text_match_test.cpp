// The search's row-by-row text match against the full-text index it stands in for: for
// every text, the same rows match, and every search gives the same items in the same order.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <pixoraserver_repo/db.hpp>

#include "pixoraserver_server/accounts.hpp"
#include "pixoraserver_server/mcp_server/text_match.hpp"
#include "pixoraserver_server/mcp_server/tools.hpp"
#include "seed.hpp"
#include "support.hpp"

namespace {

namespace tools = pixoraserver::server::mcp_server::tools;
namespace types = pixoraserver_types;
using Ids = std::vector<std::string>;

struct Doc {
    std::optional<std::string> caption;
    std::optional<std::string> filename;
    std::optional<std::string> camera;
};

const std::string kLongToken(40000, 'x');

// Captions and file names that the tokenizer treats in every way that matters: case and
// diacritics folded, punctuation and underscores as separators, letters of other scripts,
// digits, tokens longer than the index keeps, empty and missing columns.
const std::vector<Doc> kDocs = {
    {"Beach sunset", "IMG_0001.jpg", "Beach Cam"},
    {"beaches of Nice", std::nullopt, "Canon EOS"},
    {"Café Crème", "x-y.png", std::nullopt},
    {"CAFÉ NOIR", "cafe.jpg", std::nullopt},
    {"naïve résumé", "DSC 12.png", std::nullopt},
    {"sun-set over the bay", "sunset.jpg", "Phone"},
    {"the sun will set", "clip.mkv", std::nullopt},
    {"über Straße", "strasse.heic", std::nullopt},
    {"日本 東京タワー", "tokyo.jpg", std::nullopt},
    {"Ωmega ωmega", std::nullopt, std::nullopt},
    {"e\xcc\x81t\xc3\xa9", "combining.jpg", std::nullopt},  // e + combining acute, then é
    {"🏖 beach day", "emoji.png", std::nullopt},
    {"tab\tseparated\nlines", "a_b.jpg", std::nullopt},
    {"don't stop", "road trip 2023.jpg", std::nullopt},
    {"Trip 2023", "roadtrip.jpg", std::nullopt},
    {kLongToken, "long.jpg", std::nullopt},
    {"", "empty-caption.jpg", std::nullopt},
    {std::nullopt, "holiday.jpg", "Beach Cam"},
    {std::nullopt, std::nullopt, std::nullopt},
    {"hi there", "quoted.jpg", std::nullopt},
    {"BEACH", "BEACH.JPG", "beach cam"},
    {"100% sure", "under_score_name.jpg", std::nullopt},
};

// Texts as an assistant might send them, hostile ones included.
std::vector<std::string> texts() {
    std::vector<std::string> t = {
        "beach", "BEACH", "Beach sun", "beach cam", "cam", "eos", "sun set", "sun-set", "sunset beach", "set sun",
        "cafe", "café", "CAFÉ", "crème", "CREME", "naive", "resume", "naïve résumé", "\"hi\"", "\"hi", "h\"i",
        "'); DROP TABLE items;--", "\"", "NEAR(", "NEAR(beach", "*", "beach*", "%", "_", "-", "- beach", "img",
        "img_0001", "img_00", "0001", "jpg", "dsc 12", "straße", "strasse", "STRASSE", "über", "uber", "日本",
        "東京", "東京タワ", "日", "ω", "Ω", "OMEGA", "ωmega", "e", "é", "ét", "🏖", "🏖 beach", "tab", "separated lines",
        "a_b", "a b", "don", "don't", "t stop", "trip", "Trip 2023", "2023 trip", "roadtrip", "road trip",
        "upper LOWER", "100", "100%", "under", "score name", "x", kLongToken, kLongToken + "y",
        std::string(32768, 'x') + "zzz", std::string(32767, 'x') + "y", "\u3000beach\u00a0sun\t", "AND", "OR beach",
        "beach NOT sunset", "holiday", "empty", "caption", "the", "will set", "bay the",
    };
    std::string many;
    for (int i = 0; i < 300; ++i) many += "beach ";
    t.push_back(many);
    return t;
}

// Alice's items of kDocs (every third a video), a deleted one, a tag and an album on some
// of them; bob's item that would match most texts.
void seed(const pixoraserver::repo::Db& db) {
    for (const char* user : {"alice", "bob"}) {
        auto r = pixoraserver::server::handlers::auth::create_user_record(db, user, std::string(user) + " password");
        if (!r) throw std::runtime_error(r.error().message());
    }
    std::vector<types::Row> rows;
    for (std::size_t i = 0; i < kDocs.size(); ++i) {
        auto r = server_test::seed_item("d" + std::to_string(i), "alice");
        r.taken_at = 1'700'000'000 + static_cast<std::int64_t>(i) * 10;
        r.kind = i % 3 == 0 ? types::ItemKind::Video : types::ItemKind::Photo;
        r.caption = kDocs[i].caption;
        r.filename = kDocs[i].filename;
        r.camera = kDocs[i].camera;
        rows.emplace_back(std::move(r));
    }
    auto gone = server_test::seed_item("gone", "alice");
    gone.caption = "beach sun";
    gone.deleted_at = 1'700'000'900;
    rows.emplace_back(std::move(gone));
    types::TagRow tag;
    tag.id = "t1";
    tag.owner = "alice";
    tag.name = "Beach";
    rows.emplace_back(tag);
    for (const char* id : {"d0", "d5", "d11", "d17"}) {
        types::ItemTagRow it;
        it.tag_id = "t1";
        it.item_id = id;
        it.added_at = 1'700'000'100;
        rows.emplace_back(it);
    }
    rows.emplace_back(server_test::seed_album("a1", "alice"));
    for (const char* id : {"d0", "d1", "d14", "d20"}) rows.emplace_back(server_test::seed_entry("a1", id, "alice"));
    server_test::seed_push(db, "alice", rows);

    auto other = server_test::seed_item("bob1", "bob");
    other.caption = "beach sun cafe trip";
    server_test::seed_push(db, "bob", {types::Row(other)});
}

// Every text alone and with each other filter.
std::vector<tools::SearchParams> searches() {
    std::vector<tools::SearchParams> shapes(6);
    shapes[1].kind = types::ItemKind::Photo;
    shapes[2].limit = 3;
    shapes[3].tag = "Beach";
    shapes[4].album = "Trip";
    shapes[5].favorite = false, shapes[5].taken_after = 1'700'000'050, shapes[5].limit = 0;
    std::vector<tools::SearchParams> all;
    for (const auto& text : texts()) {
        for (auto params : shapes) {
            params.text = text;
            all.push_back(std::move(params));
        }
    }
    all.emplace_back();  // no text
    return all;
}

class TextMatch : public ::testing::Test {
protected:
    void SetUp() override { seed(db()); }
    const pixoraserver::repo::Db& db() const { return ts.state->db; }
    server_test::TestState ts;
};

Ids ids_of(const std::vector<types::ItemRow>& rows) {
    Ids ids;
    for (const auto& r : rows) ids.push_back(r.id);
    return ids;
}

// For every stored row and every text, the matcher decides as `items_fts MATCH` does.
TEST_F(TextMatch, EveryRowIsJudgedAsTheIndexJudgesIt) {
    auto conn = pixoraserver::repo::db::connect(db());
    ASSERT_TRUE(conn);
    struct Stored {
        std::int64_t rowid;
        std::optional<std::string> caption;
        std::optional<std::string> filename;
    };
    std::vector<Stored> stored;
    {
        auto st = conn->prepare("SELECT rowid AS r, caption, filename FROM items");
        ASSERT_TRUE(st);
        while (*st->step())
            stored.push_back({st->get_int("r"), st->get_opt_text("caption"), st->get_opt_text("filename")});
    }
    ASSERT_EQ(stored.size(), kDocs.size() + 2);
    auto fts = conn->prepare("SELECT COUNT(*) AS n FROM items_fts WHERE items_fts MATCH ? AND rowid = ?");
    ASSERT_TRUE(fts);
    int matched = 0;
    for (const auto& text : texts()) {
        const std::string query = tools::fts_query(text);
        if (query.empty()) continue;
        auto matcher = tools::TextMatcher::create(*conn, text);
        ASSERT_TRUE(matcher) << text;
        for (const auto& row : stored) {
            ASSERT_TRUE(fts->bind_all(query, row.rowid));
            auto step = fts->step();
            ASSERT_TRUE(step && *step) << text << ": " << (step ? "" : step.error().text());
            const bool want = fts->get_int("n") == 1;
            (void)fts->reset();
            const auto got = matcher->matches(row.caption, row.filename);
            ASSERT_TRUE(got);
            EXPECT_EQ(*got, want) << "text \"" << text.substr(0, 40) << "\", caption \""
                                  << row.caption.value_or("NULL").substr(0, 40) << "\", file name \""
                                  << row.filename.value_or("NULL") << "\"";
            matched += want;
        }
    }
    EXPECT_GT(matched, 40);  // the table is not a table of misses
}

// Searches of every text, alone and with each other filter, give the same items in the same
// order row by row as through the index.
TEST_F(TextMatch, SearchesGiveTheSameItemsEitherWay) {
    int found = 0;
    for (const auto& params : searches()) {
        const auto rows = tools::search_items(db(), "alice", params, tools::TextBy::Rows);
        const auto index = tools::search_items(db(), "alice", params, tools::TextBy::Index);
        const std::string text = params.text.value_or("").substr(0, 40);
        ASSERT_TRUE(rows) << text << ": " << rows.error().message();
        ASSERT_TRUE(index) << text << ": " << index.error().message();
        EXPECT_EQ(ids_of(*rows), ids_of(*index)) << "text \"" << text << "\"";
        found += static_cast<int>(rows->size());
    }
    EXPECT_GT(found, 100);
    // The camera alone matches too, by LIKE with the whole text; deleted and bob's items never.
    tools::SearchParams p;
    p.text = "beach cam";
    const auto cam = tools::search_items(db(), "alice", p);
    ASSERT_TRUE(cam);
    EXPECT_EQ(ids_of(*cam), (Ids{"d20", "d17", "d0"}));
}

// A library of the sixth version, searched through the index as before, answers every
// search the same after the upgrade to idx_items_search and the row-by-row match, and passes
// the integrity check.
TEST(TextMatchUpgrade, LibraryOfTheSixthVersionAnswersAsBefore) {
    server_test::TempDir dir;
    const auto file = dir.path() / "pixora.sqlite";
    std::vector<Ids> before;
    {
        const pixoraserver::repo::Db v6(file);
        auto conn = pixoraserver::repo::db::connect(v6);
        ASSERT_TRUE(conn);
        ASSERT_TRUE(sqlite_migrate::run_migrations(*conn, pixoraserver::repo::db::migrations().first(6)));
        // The rows are made by today's store in a library of its own and copied over as
        // that version held them.
        server_test::TempDir scratch_dir;
        {
            const auto scratch = pixoraserver::repo::db::open(scratch_dir.path() / "scratch.sqlite");
            ASSERT_TRUE(scratch);
            seed(*scratch);
        }
        const std::string copy =
            "ATTACH DATABASE '" + (scratch_dir.path() / "scratch.sqlite").string() + "' AS scratch;"
            "INSERT INTO users (username, pw_hash, created_at, is_admin) "
            "SELECT username, pw_hash, created_at, is_admin FROM scratch.users;"
            "INSERT INTO items SELECT * FROM scratch.items; INSERT INTO tags SELECT * FROM scratch.tags;"
            "INSERT INTO item_tags SELECT * FROM scratch.item_tags; INSERT INTO albums SELECT * FROM scratch.albums;"
            "INSERT INTO album_items SELECT * FROM scratch.album_items;"
            "INSERT INTO scope_revs SELECT * FROM scratch.scope_revs; DETACH DATABASE scratch;";
        ASSERT_TRUE(conn->exec(copy));
        for (const auto& params : searches()) {
            const auto r = tools::search_items(v6, "alice", params, tools::TextBy::Index);
            ASSERT_TRUE(r) << r.error().message();
            before.push_back(ids_of(*r));
        }
    }
    const auto db = pixoraserver::repo::db::open(file);
    ASSERT_TRUE(db) << db.error().message();
    EXPECT_EQ(server_test::query_int(*db, "SELECT MAX(version) FROM schema_migrations"),
              static_cast<std::int64_t>(pixoraserver::repo::db::migrations().size()));
    EXPECT_EQ(server_test::query_text(*db, "PRAGMA integrity_check"), "ok");
    std::size_t i = 0;
    for (const auto& params : searches()) {
        const auto r = tools::search_items(*db, "alice", params);
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(ids_of(*r), before[i++]) << "text \"" << params.text.value_or("").substr(0, 40) << "\"";
    }
}

// Binding the row-by-row statement again keeps its compiled form: a bare parameter as a LIKE
// pattern would have SQLite compile it anew after every binding.
TEST_F(TextMatch, RowByRowStatementIsNotCompiledAgainPerSearch) {
    auto conn = pixoraserver::repo::db::connect(db());
    ASSERT_TRUE(conn);
    ASSERT_TRUE(tools::register_text_match(*conn));
    tools::SearchParams p;
    p.text = "beach";
    p.album = "trip";
    auto st = conn->prepare(tools::search_sql(p, tools::TextBy::Rows));
    ASSERT_TRUE(st) << st.error().text();
    for (const char* text : {"%beach%", "%sun%", "%beach%"}) {
        auto matcher = tools::TextMatcher::create(*conn, text);
        ASSERT_TRUE(matcher);
        ASSERT_TRUE(st->bind(st->parameter_index(":text"), text));
        ASSERT_TRUE(st->bind(st->parameter_index(":album"), std::string_view("%trip%")));
        ASSERT_TRUE(tools::bind_text_matcher(*st, st->parameter_index(":matcher"), *matcher));
        ASSERT_TRUE(st->bind(st->parameter_index(":caller"), std::string_view("alice")));
        ASSERT_TRUE(st->bind(st->parameter_index(":limit"), std::int64_t{50}));
        ASSERT_TRUE(st->run());
        ASSERT_TRUE(st->reset());
    }
    EXPECT_EQ(sqlite3_stmt_status(st->raw(), SQLITE_STMTSTATUS_REPREPARE, 0), 0);
}

// A NUL ends the full-text query inside the database, so such a text goes to the index and
// answers just as the index does.
TEST_F(TextMatch, TextWithNulGoesToTheIndex) {
    auto conn = pixoraserver::repo::db::connect(db());
    ASSERT_TRUE(conn);
    const std::string text("be\0ach", 6);
    EXPECT_FALSE(tools::TextMatcher::create(*conn, text));
    tools::SearchParams p;
    p.text = text;
    const auto rows = tools::search_items(db(), "alice", p);
    const auto index = tools::search_items(db(), "alice", p, tools::TextBy::Index);
    ASSERT_EQ(rows.has_value(), index.has_value());
    if (rows) {
        EXPECT_EQ(ids_of(*rows), ids_of(*index));
    } else {
        EXPECT_EQ(rows.error().message(), index.error().message());
    }
}

// A NUL in the text would end the full-text query inside its phrase, an SQLite syntax error
// for whatever the user typed; the search reads the text without it.
TEST_F(TextMatch, TextWithNulSearchesAsWithout) {
    struct Case {
        std::string text, without;
    } cases[] = {
        {std::string("be\0ach", 6), "beach"},
        {std::string("beach \0", 7), "beach "},
        {std::string("\0\"", 2), "\""},
        {std::string("sun\0 set", 8), "sun set"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.without);
        tools::SearchParams p, q;
        p.text = c.text;
        q.text = c.without;
        for (auto by : {tools::TextBy::Rows, tools::TextBy::Index}) {
            const auto rows = tools::search_items(db(), "alice", p, by);
            ASSERT_TRUE(rows) << rows.error().message();
            const auto expected = tools::search_items(db(), "alice", q, by);
            ASSERT_TRUE(expected) << expected.error().message();
            EXPECT_EQ(ids_of(*rows), ids_of(*expected));
        }
    }
}

// The matching function takes its matcher only from a bound pointer: called from SQL text
// with anything else it fails instead of reading memory.
TEST_F(TextMatch, FunctionRefusesAnythingButABoundMatcher) {
    auto conn = pixoraserver::repo::db::connect(db());
    ASSERT_TRUE(conn);
    ASSERT_TRUE(tools::register_text_match(*conn));
    for (const char* arg : {"NULL", "'beach'", "x'00112233'", "1234"}) {
        auto st = conn->prepare(std::string("SELECT pixora_text_match(") + arg + ", 'beach', NULL)");
        ASSERT_TRUE(st);
        auto step = st->step();
        ASSERT_FALSE(step) << arg;
        EXPECT_EQ(step.error().message, "pixora_text_match: no matcher bound");
    }
}

}  // namespace
