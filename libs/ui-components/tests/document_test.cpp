// A whole document through mdtool: headings, a task list, a table, a math fence and a diagram
// fence, checked as HTML by xmllint.

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

std::string run(const std::string& command, int& status) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    while (auto n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    const int s = pclose(p);
    status = WIFEXITED(s) ? WEXITSTATUS(s) : -1;
    return out;
}

TEST(Document, BlocksJsonToHtmlEndToEnd) {
    const auto dir = fs::temp_directory_path() / ("mdtool-" + std::to_string(getpid()));
    fs::create_directories(dir);
    const auto json = dir / "doc.json";
    std::ofstream(json) << R"json([
  {"type": "heading", "level": 1, "text": "Trip & notes"},
  {"type": "paragraph", "text": "See *this* and https://example.org."},
  {"type": "bullet_list", "items": [
    {"checked": true, "blocks": [{"type": "paragraph", "text": "pack"}]},
    {"checked": false, "blocks": [{"type": "paragraph", "text": "book a hotel & car"}]}
  ]},
  {"type": "table", "header": ["day", "place"], "alignments": [0, 2], "rows": [["1", "Oslo"], ["2"]]},
  {"type": "code", "lang": "math", "code": "x^2 + y^2 = z^2\n\nsum(i, 1, n)"},
  {"type": "code", "lang": "diag", "code": "dir: right\nhome -> airport: taxi\nairport -> hotel"},
  {"type": "code", "lang": "diag", "code": "a ->"},
  {"type": "code", "lang": "sql", "code": "select 1 < 2"}
])json";
    int status = -1;
    const auto html = run(std::string(MDTOOL_PATH) + " blocks '" + json.string() + "'", status);
    ASSERT_EQ(status, 0);
    EXPECT_TRUE(html.starts_with("<h1>Trip &amp; notes</h1><p>See <em>this</em> and <a href=\"https://example.org\">"));
    EXPECT_NE(html.find("<ul class=\"task-list\"><li class=\"task-list-item\"><svg class=\"icon-checkbox\""),
              std::string::npos);
    EXPECT_NE(html.find("<tbody><tr><td>1</td><td>Oslo</td></tr><tr><td>2</td></tr></tbody>"), std::string::npos);
    EXPECT_NE(html.find("math-equation"), std::string::npos);
    EXPECT_NE(html.find("<text class=\"edge-label\" x=\"96.5\" y=\"43.0\">taxi</text>"), std::string::npos);
    EXPECT_NE(html.find("<pre class=\"diag-error\">expected edge target, found  at byte 4</pre>"), std::string::npos);
    EXPECT_NE(html.find("<pre><code class=\"language-sql\">select 1 &lt; 2</code></pre>"), std::string::npos);

    // The XML declaration of the embedded SVG is a processing instruction to an HTML parser.
    const auto page = dir / "page.html";
    std::ofstream(page) << "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>t</title></head><body>" << html
                        << "</body></html>\n";
    int lint = -1;
    const auto errors = run("xmllint --html --noout '" + page.string() + "' 2>&1", lint);
    EXPECT_EQ(lint, 0) << errors;
    // The HTML 4 parser knows no SVG or MathML elements and names each one once ("Tag svg
    // invalid"); anything else (unbalanced or misplaced tags, bad entities) is a fault.
    std::istringstream lines(errors);
    int unknown_tags = 0;
    for (std::string line; std::getline(lines, line);) {
        if (line.find("parser error") == std::string::npos && line.find("parser warning") == std::string::npos) continue;
        const bool unknown_tag = line.find(": Tag ") != std::string::npos && line.ends_with(" invalid");
        EXPECT_TRUE(unknown_tag) << line;
        unknown_tags += unknown_tag;
    }
    EXPECT_GT(unknown_tags, 0);  // the SVG and MathML were really there

    // Bad input is a clear error, not a crash.
    std::ofstream(dir / "bad.json") << R"([{"type": "heading", "text": "x"}])";
    int bad = -1;
    run(std::string(MDTOOL_PATH) + " blocks '" + (dir / "bad.json").string() + "' 2>/dev/null", bad);
    EXPECT_EQ(bad, 1);
    fs::remove_all(dir);
}

}  // namespace

namespace {

TEST(Document, WrapTakesAWidthOfDigitsOnly) {
    struct Case {
        const char* width;
        int status;
        const char* out;
    } cases[] = {
        {"5", 0, "hello\nworld\n"},
        {"-3", 2, ""},                        // strtoul's wrap to nearly 2^64
        {"+5", 2, ""},
        {"99999999999999999999999", 2, ""},  // past 64 bits
        {"5x", 2, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.width);
        int status = -1;
        const auto out = run(fmt::format("printf 'hello world' | {} wrap '{}' 2>/dev/null", MDTOOL_PATH, c.width), status);
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(out, c.out);
    }
}

}  // namespace
