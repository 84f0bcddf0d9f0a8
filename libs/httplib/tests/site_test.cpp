// Static sites (disk and compiled-in), the folder-browser page and site navigation.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <iterator>

#include <common/private_dir.hpp>
#include <json/json.hpp>

#include "fixture_site.hpp"
#include "httplib/serve/browser.hpp"
#include "httplib/serve/embedded.hpp"
#include "httplib/serve/nav.hpp"
#include "test_support.hpp"

using namespace httplib;
using namespace httplib::test;
using namespace httplib::serve;
using embedded::EmbeddedDir;
using embedded::EmbeddedItem;
namespace fs = std::filesystem;

namespace {

// Gives an empty string when the body variant holds something other than in-memory bytes, so an
// empty result can mean an empty body or a body of another kind.
std::string body_of(const Response& r) {
    if (const auto* b = std::get_if<ResponseBody::Bytes>(&r.body.value)) return b->data;
    return {};
}

// The path is stored exactly as given, percent escapes included. The serving functions also take
// the path as an argument of their own, so the tests pass the same text twice.
Request get(std::string path, std::vector<Header> headers = {}) {
    Request r;
    r.method = "GET";
    r.path = std::move(path);
    r.headers = std::move(headers);
    return r;
}

// The JSON payload of a folder-browser page.
json::Value payload_of(const std::string& page) {
    // The search text repeats the opening tag character for character, so a change to its
    // attributes or their order in the page has to be made here too.
    const std::string open = "<script id=\"folder-browser-data\" type=\"application/json\">";
    auto a = page.find(open);
    EXPECT_NE(a, std::string::npos);
    a += open.size();
    // The first closing tag ends the payload. This works because the page writes "</" inside JSON
    // strings as "<\/"; an unescaped name such as a</script>b would cut the text short and the
    // parse below would fail.
    auto b = page.find("</script>", a);
    auto v = json::parse(page.substr(a, b - a));
    EXPECT_TRUE(v.has_value());
    return v ? *v : json::Value();
}

// Names come out in payload order, so comparing the result with a vector also checks the order of
// the listing. The payload must hold a "files" array whose entries each have a string "name",
// since the lookups are dereferenced unchecked.
std::vector<std::string> names_in(const json::Value& payload) {
    std::vector<std::string> out;
    for (const auto& e : *payload.find("files")->as_array()) out.push_back(*e.find("name")->as_string());
    return out;
}

// A small compiled-in site: index, guide/ with index and setup, a dotfile, a binary file.
const EmbeddedDir& sample_tree() {
    // Each item is a path, a directory flag and the contents, and a directory is listed before the
    // entries under it. The twins hold equal bytes under different names for the ETag test. Items
    // and tree are static because the tree is handed out by reference and shared by several tests.
    static const EmbeddedItem items[] = {
        {".hidden", false, "dot"},
        {"assets", true, {}},
        {"assets/app.js", false, "js"},
        {"guide", true, {}},
        {"guide/index.html", false, "<p>guide index</p>"},
        {"guide/setup.html", false, "<p>setup</p>"},
        {"index.html", false, "<p>root</p>"},
        {"notes", true, {}},
        {"notes/a b.txt", false, "space"},
        {"twin1.txt", false, "same"},
        {"twin2.txt", false, "same"},
        {"app", false, "always"},
    };
    static const EmbeddedDir tree = embedded::build_embedded_tree(items);
    return tree;
}

}  // namespace

// One path and one file name with special characters go through two kinds of escaping: HTML
// entities in the title, JSON string escapes in the data element. Each is checked in the raw page,
// then the payload is parsed to show that the original text comes back.
TEST(FolderBrowser, PageAndPayload) {
    json::Object f;
    f.push_back("is_dir", json::Value(false));
    f.push_back("modified", json::Value(std::uint64_t{7}));
    f.push_back("name", json::Value("a</script>b"));
    f.push_back("size", json::Value(std::uint64_t{3}));
    std::string page = browser::render_folder_browser("x<y>&\"'", {json::Value(f)});
    EXPECT_NE(page.find("<title>Directory: x&lt;y&gt;&amp;&quot;&#039;</title>"), std::string::npos);
    // JSON allows a slash to be written as \/, so the escaped form still parses to the same name
    // but can no longer close the script element.
    EXPECT_NE(page.find("a<\\/script>b"), std::string::npos);
    EXPECT_EQ(page.find("a</script>b"), std::string::npos);
    // One data element, and its text is the compact payload with keys in order.
    auto first = page.find("id=\"folder-browser-data\"");
    // Starting one character past the first match makes this look for a second element with the
    // same id.
    EXPECT_EQ(page.find("id=\"folder-browser-data\"", first + 1), std::string::npos);
    EXPECT_NE(page.find(R"({"files":[{"is_dir":false,"modified":7,"name":"a<\/script>b","size":3}],"path":"/x<y>&\"'"})"),
              std::string::npos);
    // The parsed path has one slash more than the argument, because the page puts "/" in front of
    // whatever path it is given.
    json::Value p = payload_of(page);
    EXPECT_EQ(*p.find("path")->as_string(), "/x<y>&\"'");
    EXPECT_EQ(names_in(p), std::vector<std::string>{"a</script>b"});
    for (const char* piece : {"<!DOCTYPE html>", "<html lang=\"en\">", "<meta charset=\"UTF-8\">",
                              R"(<link rel="stylesheet" href="/assets/global.css">)",
                              R"(<script type="module" src="/assets/utils/style-injector.js"></script>)",
                              R"(<folder-browser id="folder-browser"></folder-browser>)",
                              R"(<script type="module" src="/assets/components/folder-browser.js"></script>)"})
        EXPECT_NE(page.find(piece), std::string::npos) << piece;

    // The leading slash is added even when the path is already "/", which gives "//". An empty
    // listing still carries a "files" array.
    std::string root = browser::render_folder_browser("/", {});
    EXPECT_NE(root.find(R"({"files":[],"path":"//"})"), std::string::npos);
}

// The table covers the steps from request path to tree entry: the prefix, escapes, "." components,
// index pages and listings. A path that is not served yields an empty optional, which leaves the
// answer to the caller.
TEST(EmbeddedSite, PathMappingTable) {
    // Entries are written relative to the prefix: "/docs/app" loses "/docs" and matches "/app", so
    // it is served although its case sets serve_any to false.
    const std::vector<std::string> always{"/app"};
    struct Case {
        const char* path;
        bool serve_any;
        const char* body;  // nullptr: not served; "" : a listing
        const char* title = nullptr;
    };
    // The trailing slash matters below the prefix: "/docs/guide/" serves guide/index.html, while
    // "/docs/guide" lists the directory. "/docs/notes/" has no index page and is listed too. At
    // the prefix itself, "/docs", "/docs/" and "/docs//" all give the root index. Both "%20" and
    // "+" in a file name stand for a space.
    const Case cases[] = {
        {"/docs/a..b/c", true, nullptr},
        {"/docs/%2e%2e/index.html", true, nullptr},
        {"/doc", true, nullptr},
        {"/other/index.html", true, nullptr},
        {"/docs", true, "<p>root</p>"},
        {"/docs/", true, "<p>root</p>"},
        {"/docs//", true, "<p>root</p>"},
        {"/docs/app", false, "always"},
        {"/docs/other", false, nullptr},
        {"/docs/guide/", true, "<p>guide index</p>"},
        {"/docs/guide", true, "", "Directory: guide"},
        {"/docs/notes/", true, "", "Directory: notes/"},
        {"/docs/.hidden", true, "dot"},
        {"/docs/notes/a%20b.txt", true, "space"},
        {"/docs/notes/a+b.txt", true, "space"},
        {"/docs/guide/./setup.html", true, "<p>setup</p>"},
        {"/docs/missing", true, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto r = embedded::serve_embedded_path(get(c.path), c.path, c.serve_any, sample_tree(), always, "/docs");
        if (!c.body) {
            EXPECT_FALSE(r.has_value());
            continue;
        }
        // A failure here ends the whole test and not just this case, since the lines below
        // dereference the response.
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->status.code, 200);
        // Tests the first character: an empty expected body marks a listing, whose page is
        // recognised by its title and not compared whole.
        if (*c.body) {
            EXPECT_EQ(body_of(*r), c.body);
        } else {
            EXPECT_EQ(r->header("Content-Type"), "text/html");
            EXPECT_NE(body_of(*r).find(c.title), std::string::npos);
        }
    }
    // A broken escape is used undecoded.
    static const EmbeddedItem odd[] = {{"100%", false, "pct"}};
    static const EmbeddedDir odd_tree = embedded::build_embedded_tree(odd);
    // The "%" is the last character, so no hex digits follow it. The path is then looked up as
    // written and finds the entry named "100%".
    auto r = embedded::serve_embedded_path(get("/100%"), "/100%", true, odd_tree, {}, "");
    ASSERT_TRUE(r);
    EXPECT_EQ(body_of(*r), "pct");
}

// A listing follows the order in which the items were given and leaves out names that begin with a
// dot. Such files can still be fetched by their own path, as the path table shows for
// "/docs/.hidden".
TEST(EmbeddedSite, ListingSkipsDotfilesAndKeepsEntryOrder) {
    auto r = embedded::serve_embedded_path(get("/"), "/", true, sample_tree(), {}, "");
    ASSERT_TRUE(r);
    // The root has index.html, so list a directory through its path without a slash.
    auto listing = embedded::serve_embedded_path(get("/notes"), "/notes", true, sample_tree(), {}, "");
    ASSERT_TRUE(listing);
    EXPECT_EQ(names_in(payload_of(body_of(*listing))), std::vector<std::string>{"a b.txt"});
    // This tree has no index.html, so a request for "/" gives a listing of the root. The names are
    // deliberately out of alphabetical order, which would expose any sorting.
    static const EmbeddedItem items[] = {{"z.txt", false, "1"}, {".dot", false, "2"}, {"d", true, {}},
                                         {"a.txt", false, "333"}};
    static const EmbeddedDir tree = embedded::build_embedded_tree(items);
    auto root = embedded::serve_embedded_path(get("/"), "/", true, tree, {}, "");
    ASSERT_TRUE(root);
    json::Value p = payload_of(body_of(*root));
    // The request path "/" is passed on as it is and the page adds its own slash in front.
    EXPECT_EQ(*p.find("path")->as_string(), "//");
    // Four items went in and three come out: ".dot" is gone and the others keep their places.
    EXPECT_EQ(names_in(p), (std::vector<std::string>{"z.txt", "d", "a.txt"}));
    const auto& files = *p.find("files")->as_array();
    EXPECT_EQ(*files[1].find("is_dir")->as_bool(), true);
    // The size is the length of the contents, three bytes for "333". Compiled-in entries carry no
    // file time, so the next line expects 0.
    EXPECT_EQ(*files[2].find("size")->as_unsigned(), 3u);
    EXPECT_EQ(*files[2].find("modified")->as_unsigned(), 0u);
}

// A first answer supplies the tag, which is then sent back in several spellings of If-None-Match.
// The test also ties the tag to the bytes sent: equal contents share a tag, and a transform
// changes it.
TEST(EmbeddedSite, EtagAnd304) {
    auto first = embedded::serve_embedded_path(get("/index.html"), "/index.html", true, sample_tree(), {}, "");
    ASSERT_TRUE(first);
    auto tag = first->header("ETag");
    ASSERT_TRUE(tag);
    EXPECT_EQ(tag->size(), 18u);
    // Headers are checked by position, so their order is part of what this test fixes, not just
    // their presence.
    EXPECT_EQ(first->headers[0].first, "Content-Type");
    EXPECT_EQ(first->headers[1].first, "Content-Length");
    EXPECT_EQ(first->headers[2], (Header{"Cache-Control", "no-cache"}));

    const std::string t(*tag);
    // The tag has to match alone, with the weak prefix "W/", and as a later member of a list with
    // or without a space after the comma. If-None-Match uses weak comparison, so "W/" makes no
    // difference.
    for (const std::string& inm : {t, "W/" + t, "\"other\", " + t, "\"other\",W/" + t}) {
        SCOPED_TRACE(inm);
        auto again = embedded::serve_embedded_path(get("/index.html", {{"if-none-match", inm}}), "/index.html", true,
                                                   sample_tree(), {}, "");
        ASSERT_TRUE(again);
        EXPECT_EQ(again->status.code, 304);
        EXPECT_EQ(again->status.reason, "Not Modified");
        // The 304 drops Content-Length along with the body but repeats the tag, type and cache
        // headers of the full answer.
        EXPECT_FALSE(again->header("Content-Length"));
        EXPECT_EQ(again->header("ETag"), t);
        EXPECT_EQ(again->header("Content-Type"), "text/html");
        EXPECT_EQ(again->header("Cache-Control"), "no-cache");
        EXPECT_EQ(body_of(*again), "");
    }
    for (const std::string inm : {"*", "\"other\""}) {
        auto miss = embedded::serve_embedded_path(get("/index.html", {{"if-none-match", inm}}), "/index.html", true,
                                                  sample_tree(), {}, "");
        EXPECT_EQ(miss->status.code, 200) << inm;
    }
    // Two names with the same bytes must give the same tag, so the path may not enter the hash.
    auto a = embedded::serve_embedded_path(get("/twin1.txt"), "/twin1.txt", true, sample_tree(), {}, "");
    auto b = embedded::serve_embedded_path(get("/twin2.txt"), "/twin2.txt", true, sample_tree(), {}, "");
    EXPECT_EQ(a->header("ETag"), b->header("ETag"));
    // SipHash-1-3 of the 8-byte length 0 with zero keys.
    EXPECT_EQ(embedded::content_etag(""), embedded::content_etag(std::string_view()));
    EXPECT_NE(embedded::content_etag(""), embedded::content_etag(std::string(1, '\0')));

    // The transform's bytes are what is sent and tagged.
    embedded::Transform up = [](std::string_view path, std::string_view bytes) {
        return std::string(path) + ":" + std::string(bytes);
    };
    auto t2 = embedded::serve_embedded_with_transform(get("/twin1.txt"), "/twin1.txt", true, sample_tree(), {}, "", up);
    EXPECT_EQ(body_of(*t2), "twin1.txt:same");
    // The tag is computed from the transformed bytes. Tagging the stored bytes instead would let a
    // client keep an old copy after the transform's output had changed.
    EXPECT_EQ(t2->header("ETag"), embedded::content_etag("twin1.txt:same"));
}

// Lookup splits paths into components instead of comparing text. Empty and "." components are
// skipped, and a backslash in an item's path separates like a slash, so the item a\b.txt is found
// as a/b.txt.
TEST(EmbeddedSite, LookupComparesComponents) {
    static const EmbeddedItem items[] = {{"a", true, {}}, {"a\\b.txt", false, "back"}, {"a/c", true, {}}};
    static const EmbeddedDir tree = embedded::build_embedded_tree(items);
    ASSERT_TRUE(EmbeddedDir::get_file(tree, "a//./b.txt"));
    EXPECT_EQ(EmbeddedDir::get_file(tree, "a/b.txt")->contents, "back");
    // Files and directories are looked up separately: get_file finds nothing for a directory, and
    // get_dir finds nothing for a file. A trailing slash does not stop get_dir.
    EXPECT_FALSE(EmbeddedDir::get_file(tree, "a/c"));
    EXPECT_TRUE(EmbeddedDir::get_dir(tree, "a/c/"));
    EXPECT_FALSE(EmbeddedDir::get_dir(tree, "a/b.txt"));
}

// Compares the tree built into the test program with the fixture directory read from disk at run
// time, so both must come from the same state of that directory.
TEST(EmbedDir, CompiledTreeKeepsEveryByte) {
    const EmbeddedDir& tree = fixture::site();
    auto read = [](const char* rel) {
        // Binary mode keeps the stream from translating line ends, which matters on platforms that
        // do so.
        std::ifstream in(fs::path(PIXORA_SITE_FIXTURE) / rel, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    for (const char* rel : {"bytes.bin", ".hidden", "empty.txt", "sub/page.html"}) {
        const auto* f = EmbeddedDir::get_file(tree, rel);
        ASSERT_TRUE(f) << rel;
        EXPECT_EQ(f->contents, read(rel)) << rel;
    }
    // The reader above returns an empty string for a file it cannot open, so equality alone would
    // accept two empty results. The fixed size of 262 bytes rules that out for this file.
    EXPECT_EQ(EmbeddedDir::get_file(tree, "bytes.bin")->contents.size(), 256u + 6u);
    EXPECT_TRUE(EmbeddedDir::get_dir(tree, "sub"));
}

// Covers which pages become entries, how their fields are read and how entries are sorted. Pages
// without a readable title, hidden pages, excluded paths and everything under assets are left out.
TEST(Navigation, EntriesTable) {
    static const EmbeddedItem items[] = {
        {"b.html", false, R"(<meta name="nav-title" content="b">)"},
        {"two.html", false, R"(<meta name="nav-title" content="Two"><meta name="nav-order" content="2">)"},
        {"a.html", false,
         R"(<meta name="nav-title" content="a"><meta name="description" content="A &amp; b"><meta name="nav-icon" content="star">)"},
        {"neg.html", false, R"(<meta name="nav-title" content="Neg"><meta name="nav-order" content="-1">)"},
        {"hidden.html", false, R"(<meta name="nav-title" content="Hidden"><meta name="nav-show" content="false">)"},
        {"shown.html", false, R"(<meta name="nav-title" content="Shown"><meta name="nav-show" content="False">)"},
        {"big.html", false, R"(<meta name="nav-title" content="Big"><meta name="nav-order" content="2147483648">)"},
        {"letter.html", false, R"(<meta name="nav-title" content="Letter"><meta name="nav-order" content="x">)"},
        {"swapped.html", false, R"(<meta content="Swapped" name="nav-title">)"},
        {"untitled.html", false, "<p>no meta</p>"},
        {"page.HTML", false, R"(<meta name="nav-title" content="Upper">)"},
        {"skip.html", false, R"(<meta name="nav-title" content="Excluded">)"},
        {"bad.html", false, std::string_view("<meta name=\"nav-title\" content=\"\xff\">", 37)},
        {"assets", true, {}},
        {"assets/x.html", false, R"(<meta name="nav-title" content="Asset">)"},
        {"guide", true, {}},
        {"guide/index.html", false, R"(<meta name="nav-title" content="Guide"><meta name="nav-order" content="+3">)"},
        {"guide/skip.html", false, R"(<meta name="nav-title" content="Sub skip">)"},
        {"index.html", false, R"(<meta name="nav-title" content="Home"><meta name="nav-order" content="2">)"},
    };
    static const EmbeddedDir tree = embedded::build_embedded_tree(items);
    // An exclusion is a whole path from the root: "skip.html" removes the page at the top, while
    // "guide/skip.html" stays in the result.
    const std::vector<std::string> excluded{"skip.html"};
    Response r = nav::navigation_response(tree, excluded);
    EXPECT_EQ(r.status.code, 200);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    // Numbered entries come first, from -1 up to 3. Two and Home share order 2 and stand in item
    // order, not title order. The rest are sorted by title, capitals before small letters, so "Sub
    // skip" precedes "a". Orders "x" and 2147483648, one past the largest signed 32-bit value,
    // count as no order, while "+3" reads as 3. Index pages get their directory's URL, and "&amp;"
    // is passed on undecoded.
    EXPECT_EQ(body_of(r),
              R"([{"title":"Neg","url":"/neg.html","order":-1},)"
              R"({"title":"Two","url":"/two.html","order":2},)"
              R"({"title":"Home","url":"/","order":2},)"
              R"({"title":"Guide","url":"/guide/","order":3},)"
              R"({"title":"Big","url":"/big.html"},)"
              R"({"title":"Letter","url":"/letter.html"},)"
              R"({"title":"Shown","url":"/shown.html"},)"
              R"({"title":"Sub skip","url":"/guide/skip.html"},)"
              R"({"title":"a","url":"/a.html","description":"A &amp; b","icon":"star"},)"
              R"({"title":"b","url":"/b.html"}])");
    EXPECT_EQ(r.header("Content-Length"), std::to_string(body_of(r).size()));
}

// The lookup is a match on exact text and not an HTML parse. Single quotes, a capitalised tag name
// or a second space between the attributes each make it find nothing, so pages must write their
// navigation tags in this one form.
TEST(Navigation, MetaContentIsExact) {
    EXPECT_EQ(nav::meta_content(R"(<meta name="x" content="v">)", "x"), "v");
    // An empty value is still a value: the result is an empty string, distinct from the missing
    // result expected when the closing quote is absent.
    EXPECT_EQ(nav::meta_content(R"(<meta name="x" content="">)", "x"), "");
    EXPECT_FALSE(nav::meta_content(R"(<meta name="x" content="v)", "x"));
    EXPECT_FALSE(nav::meta_content(R"(<meta name='x' content="v">)", "x"));
    EXPECT_FALSE(nav::meta_content(R"(<META name="x" content="v">)", "x"));
    EXPECT_FALSE(nav::meta_content(R"(<meta name="x"  content="v">)", "x"));
}

namespace {

// A disk site served under /docs through a real server.
class DiskSite : public ::testing::Test {
protected:
    // Builds a directory tree with the served root and a sibling "outside" that the root reaches
    // through two symbolic links, then starts a server whose fallback handler serves the root
    // under /docs.
    void SetUp() override {
        // The process id and the test's name go into the path, so tests running at the same time
        // do not share or delete each other's files.
        base_ = *common::private_temp_dir() / ("site-" + std::to_string(::getpid()) + "-" +
                                               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        root_ = base_ / "root";
        fs::create_directories(root_ / "guide");
        fs::create_directories(root_ / "empty");
        fs::create_directories(base_ / "outside");
        write("index.html", "<p>root</p>");
        write("guide/index.html", "<p>guide index</p>");
        write("guide/setup.html", "<p>setup</p>");
        write(".secret", "dot");
        // "/" cannot be part of a file name: the closing tag can only come through a path.
        fs::create_directories(root_ / "a<" / "script>b");
        // The slash splits this path into the directories "a<" and "script>b" made just above, so
        // the closing tag appears once the components are joined again.
        write("a</script>b/f.txt", "tricky");
        write("q<\"&'>.txt", "quotes");
        write("big.bin", std::string(100000, 'x'));
        std::ofstream(base_ / "outside" / "passwd") << "outside";
        fs::create_symlink(base_ / "outside" / "passwd", root_ / "link");
        fs::create_directory_symlink(base_ / "outside", root_ / "linkdir");
        Router r;
        // The handler captures the fixture and reads root_ on each request, so the server has to
        // be gone before the fixture's members are.
        auto handler = make_handler([this](const Request& req, Connection& conn, const RouteParams&) -> HandlerOutcome {
            static const std::vector<std::string> always{"/app"};
            // A "strict" query parameter switches off serving of arbitrary paths and leaves just
            // the list above.
            bool any = !req.query_param("strict");
            // On true the answer has already been written to the connection, hence Handled. On
            // false nothing was served, and the text "declined" lets the tests tell this 404 from
            // any other.
            if (embedded::serve_files(conn, req, req.path, any, root_, always, "/docs", std::nullopt))
                return Handled{};
            return Response::text(Status{404, "Not Found"}, "declined");
        });
        ASSERT_TRUE(r.set_fallback(handler));
        server_.emplace(std::move(r));
    }
    // The server stops first, so no request is still reading the files while they are removed.
    void TearDown() override {
        server_.reset();
        fs::remove_all(base_);
    }
    // The stream creates the file but not its directories, so those must exist already. The
    // temporary stream closes at the end of the statement, so the data is on disk before the next
    // step.
    void write(const std::string& rel, const std::string& data) { std::ofstream(root_ / rel, std::ios::binary) << data; }

    fs::path base_, root_;
    // Optional because the server can be built only once SetUp has filled the router.
    std::optional<TestServer> server_;
};

}  // namespace

TEST_F(DiskSite, PathTable) {
    struct Case {
        const char* target;
        int code;
        const char* body;  // "": a listing, checked by its title
        const char* title = nullptr;
    };
    // Both links are declined because their targets lie outside the root, even though the files
    // exist. The strict case names an existing page too, but "/guide/setup.html" is not in the
    // list. Titles include the closing tag, so "guide</title>" would not match a page titled
    // "guide/".
    const Case cases[] = {
        {"/docs/a..b/c", 404, "declined"},
        {"/docs/%2E%2E/outside/passwd", 404, "declined"},
        {"/doc", 404, "declined"},
        {"/docs", 200, "<p>root</p>"},
        {"/docs/", 200, "<p>root</p>"},
        {"/docs//", 200, "<p>root</p>"},
        {"/docs/guide/", 200, "<p>guide index</p>"},
        {"/docs/guide", 200, "", "Directory: guide</title>"},
        {"/docs/empty/", 200, "", "Directory: empty/</title>"},
        {"/docs/.secret", 200, "dot"},
        {"/docs/a%3C/script%3Eb/f.txt", 200, "tricky"},
        {"/docs/q%3C%22&'%3E.txt", 200, "quotes"},
        {"/docs/link", 404, "declined"},
        {"/docs/linkdir/passwd", 404, "declined"},
        {"/docs/linkdir/", 404, "declined"},
        {"/docs/nothing", 404, "declined"},
        {"/docs/guide/setup.html?strict=1", 404, "declined"},
    };
    auto client = server_->client();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        auto r = client.get(c.target);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->code(), c.code);
        if (*c.body) {
            EXPECT_EQ(r->body, c.body);
        } else {
            EXPECT_EQ(r->header("Content-Type"), "text/html");
            EXPECT_NE(r->body.find(c.title), std::string::npos);
        }
    }
}

TEST_F(DiskSite, ListingAndRanges) {
    auto client = server_->client();
    auto r = client.get("/docs/guide");
    ASSERT_TRUE(r);
    auto names = names_in(payload_of(r->body));
    std::sort(names.begin(), names.end());  // the directory's own order is kept, whatever it is
    EXPECT_EQ(names, (std::vector<std::string>{"index.html", "setup.html"}));

    // The root listing (through a name that is a directory) leaves out the dotfile.
    fs::remove(root_ / "index.html");
    r = client.get("/docs/");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->code(), 200);
    json::Value p = payload_of(r->body);
    EXPECT_EQ(*p.find("path")->as_string(), "//");
    names = names_in(p);
    // Entries are counted instead of compared as a list, because a directory on disk has no fixed
    // order.
    EXPECT_EQ(std::count(names.begin(), names.end(), ".secret"), 0);
    EXPECT_EQ(std::count(names.begin(), names.end(), "a<"), 1);
    EXPECT_EQ(std::count(names.begin(), names.end(), "q<\"&'>.txt"), 1);
    for (const auto& e : *p.find("files")->as_array()) {
        if (*e.find("name")->as_string() == "big.bin") {
            EXPECT_EQ(*e.find("size")->as_unsigned(), 100000u);
            // A disk entry carries its real modification time, unlike compiled-in entries, which
            // report 0. The bound just asks for a recent value.
            EXPECT_GT(*e.find("modified")->as_unsigned(), 1600000000u);
        }
        if (*e.find("name")->as_string() == "guide") {
            EXPECT_EQ(*e.find("is_dir")->as_bool(), true);
        }
        if (*e.find("name")->as_string() == "linkdir") {
            // A link to a directory is described as the link itself, so it is not reported as a
            // directory.
            EXPECT_EQ(*e.find("is_dir")->as_bool(), false);
        }
    }

    // The closing tag inside the listed path stays inside the data element.
    r = client.get("/docs/a%3C/script%3Eb/");
    ASSERT_TRUE(r);
    // The same path is escaped in two ways on one page: "<\/script>" in the JSON and
    // "&lt;/script&gt;" in the title.
    EXPECT_NE(r->body.find("\"path\":\"/a<\\/script>b/\""), std::string::npos);
    EXPECT_NE(r->body.find("<title>Directory: a&lt;/script&gt;b/</title>"), std::string::npos);
    p = payload_of(r->body);
    EXPECT_EQ(*p.find("path")->as_string(), "/a</script>b/");
    EXPECT_EQ(names_in(p), std::vector<std::string>{"f.txt"});

    // An open-ended range runs to the end of the file: offsets 99990 to 99999 of 100000 bytes are
    // the last ten.
    r = client.get("/docs/big.bin", "Range: bytes=99990-\r\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->code(), 206);
    EXPECT_EQ(r->body, std::string(10, 'x'));
}

TEST(Resolve, StaysUnderRoot) {
    fs::path base = *common::private_temp_dir() / ("resolve-" + std::to_string(::getpid()));
    fs::create_directories(base / "root" / "in");
    // The sibling's name begins with the root's name, so a check that compared paths as plain text
    // would take rootx/f for something under root.
    fs::create_directories(base / "rootx");
    std::ofstream(base / "rootx" / "f") << "x";
    fs::create_symlink(base / "rootx" / "f", base / "root" / "sneaky");
    EXPECT_TRUE(embedded::resolve_under_root(base / "root", "in"));
    EXPECT_FALSE(embedded::resolve_under_root(base / "root", "sneaky"));  // "rootx" is no child of "root"
    // The target exists, so this refusal comes from where the path leads. The next one is for a
    // name that does not exist at all.
    EXPECT_FALSE(embedded::resolve_under_root(base / "root", "../rootx/f"));
    EXPECT_FALSE(embedded::resolve_under_root(base / "root", "absent"));
    // The checks above use EXPECT, which carries on after a failure, so the directory is removed
    // even when one of them fails.
    fs::remove_all(base);
}

// Reads the raw bytes of a 304, because a header check on the Response object would not show a
// length added while it is written to the socket.
TEST(EmbeddedSite, NotModifiedOnTheWireHasNoLength) {
    Router r;
    ASSERT_TRUE(r.set_fallback(make_handler([](const Request& req, Connection&, const RouteParams&) -> HandlerOutcome {
        if (auto resp = embedded::serve_embedded_request(req, true, sample_tree(), {}, "")) return std::move(*resp);
        return Response::text(Status{404, "Not Found"}, "declined");
    })));
    TestServer server(std::move(r));
    auto client = server.client();
    auto first = client.get("/guide/setup.html");
    ASSERT_TRUE(first);
    auto tag = first->header("ETag");
    ASSERT_TRUE(tag);
    auto c2 = server.client();
    // "Connection: close" makes the server end the connection after its answer, which is what lets
    // read_rest return. The matching tag is second in the list and weak.
    c2.send("GET /guide/setup.html HTTP/1.1\r\nHost: x\r\nIf-None-Match: \"x\", W/" + *tag +
            "\r\nConnection: close\r\n\r\n");
    std::string raw = c2.read_rest();
    EXPECT_TRUE(raw.starts_with("HTTP/1.1 304 Not Modified\r\n")) << raw;
    EXPECT_EQ(raw.find("Content-Length"), std::string::npos) << raw;
    EXPECT_NE(raw.find("ETag: " + *tag + "\r\n"), std::string::npos) << raw;
    EXPECT_NE(raw.find("Cache-Control: no-cache\r\n"), std::string::npos) << raw;
    // The text ends with the blank line that closes the head, so no body bytes follow it.
    EXPECT_TRUE(raw.ends_with("\r\n\r\n")) << raw;
}

// Calls serve_files directly on a socket pair, with no server involved. A root that cannot be
// resolved is logged once as a warning and declined, so the caller can still answer the request.
TEST(DiskSiteFailures, MissingRootIsLoggedAndDeclined) {
    auto [client, conn] = socket_pair();
    LogCapture log;
    Request req = get("/docs/x");
    EXPECT_FALSE(embedded::serve_files(conn, req, req.path, true, "/nonexistent/site/root", {}, "/docs", std::nullopt));
    auto ev = log.with_message("failed to canonicalize static file root");
    // Must stop the test on failure, since the checks below read the first event.
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_NE(ev[0].find("\"module\":\"httplib::serve::embedded\""), std::string::npos);
    EXPECT_NE(ev[0].find("\"dir_path\":\"/nonexistent/site/root\""), std::string::npos);
    EXPECT_NE(ev[0].find("\"level\":\"warn\""), std::string::npos);
    // Declining outside the prefix is silent.
    EXPECT_FALSE(embedded::serve_files(conn, req, "/elsewhere", true, "/nonexistent/site/root", {}, "/docs", std::nullopt));
    // The count is still one: the path outside the prefix was turned away without a second warning
    // about the missing root.
    EXPECT_EQ(log.with_message("failed to canonicalize static file root").size(), 1u);
}
