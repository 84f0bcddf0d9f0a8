// End to end in headless Chromium: mdtool sanitizes every hostile vector into one page whose
// payload M() would add a marker element; the dumped DOM must hold no marker and no
// element from any vector. The page also measures the math: mfenced draws nothing (same
// width as its bare content), while our fenced lists draw their brackets and commas.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "chromium.hpp"
#include "sanitize_vectors.hpp"

namespace {

namespace fs = std::filesystem;

using ui_components_test::chromium_available;
using ui_components_test::chromium_dump_dom;
using ui_components_test::run_program;

TEST(Browser, HostileVectorsDoNotRunAndFencesAreDrawn) {
    if (!chromium_available()) GTEST_SKIP() << "chromium not installed";
    const fs::path dir = fs::temp_directory_path() / ("mdbrowser-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const std::string tool = MDTOOL_PATH;

    std::string page =
        "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><script>"
        "function M(){document.body.appendChild(document.createElement('x-'+'ran'))}</script></head><body>\n";
    int i = 0;
    for (const char* v : sanitize_vectors::kHostile) {
        const auto clean = run_program(tool, {"sanitize"}, v);
        ASSERT_TRUE(clean);
        page += "<div id=\"v" + std::to_string(i++) + "\">" + *clean + "</div>\n";
    }
    const auto math = [&](const std::string& expr) {
        const auto html = run_program(tool, {"math", "--html", expr});
        EXPECT_TRUE(html);
        return html.value_or("");
    };
    page += "<p id=\"mfenced\"><math><mfenced open=\"[\" close=\"]\"><mn>1</mn><mn>2</mn></mfenced></math></p>\n";
    page += "<p id=\"bare\"><math><mn>1</mn><mn>2</mn></math></p>\n";
    page += "<p id=\"list\">" + math("[1,2]") + "</p>\n";
    page += "<p id=\"twelve\">" + math("12") + "</p>\n";
    page +=
        "<script>window.addEventListener('load',()=>{"
        "document.querySelectorAll('div a').forEach(a=>a.click());"
        "const w=id=>document.getElementById(id).querySelector('math').getBoundingClientRect().width.toFixed(2);"
        "const r=document.createElement('pre');r.id='widths';"
        "r.textContent='mfenced='+w('mfenced')+' bare='+w('bare')+' list='+w('list')+' twelve='+w('twelve');"
        "document.body.appendChild(r);});</script></body></html>\n";
    const fs::path html = dir / "page.html";
    std::ofstream(html, std::ios::binary) << page;

    const auto dom = chromium_dump_dom(html, dir);
    fs::remove_all(dir);
    ASSERT_TRUE(dom);
    const std::string& out = *dom;
    ASSERT_NE(out.find("id=\"widths\""), std::string::npos) << out.substr(0, 2000);
    EXPECT_EQ(out.find("<x-ran"), std::string::npos) << "a vector ran";
    // Every vector div holds text only: no element came through.
    const std::regex div("<div id=\"v(\\d+)\">([^]*?)</div>");
    int seen = 0;
    for (auto it = std::sregex_iterator(out.begin(), out.end(), div); it != std::sregex_iterator(); ++it, ++seen)
        EXPECT_EQ((*it)[2].str().find('<'), std::string::npos)
            << "vector " << (*it)[1] << ": " << sanitize_vectors::kHostile[std::stoi((*it)[1])];
    EXPECT_EQ(seen, i);

    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, std::regex("mfenced=([0-9.]+) bare=([0-9.]+) list=([0-9.]+) twelve=([0-9.]+)")));
    const double fenced = std::stod(m[1]), bare = std::stod(m[2]), list = std::stod(m[3]), twelve = std::stod(m[4]);
    std::cout << "widths: mfenced " << fenced << ", bare 12 " << bare << ", [1,2] " << list << ", 12 " << twelve << "\n";
    EXPECT_NEAR(fenced, bare, 0.5) << "mfenced draws its fences";
    EXPECT_GT(list, twelve + 5) << "the list's brackets and comma are drawn";
}

}  // namespace
