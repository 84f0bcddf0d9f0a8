// The math span is well-formed XML and its MathML is valid against the MathML 3 DTD,
// checked by xmllint (libxml2-utils) and w3c-sgml-lib's DTD.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "md_parser/math.hpp"

namespace {

namespace fs = std::filesystem;

struct Pair {
    const char* in;
    const char* out;
};
const Pair kMathml[] = {
#include "mathml_cases.inc"
};

constexpr const char* kDtd = "/usr/share/xml/w3c-sgml-lib/schema/dtd/REC-MathML3-20101021/mathml3.dtd";

// Runs a command; its exit status and combined output.
int run(const std::string& cmd, std::string& output) {
    output.clear();
    FILE* p = popen((cmd + " 2>&1").c_str(), "r");
    if (!p) return -1;
    char buf[4096];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) output.append(buf, n);
    const int status = pclose(p);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class XmlTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string out;
        if (run("xmllint --version", out) != 0 || !fs::exists(kDtd)) GTEST_SKIP() << "xmllint or the MathML DTD missing";
        dir_ = fs::temp_directory_path() / ("mdxml-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
    }
    void TearDown() override {
        if (!dir_.empty()) fs::remove_all(dir_);
    }
    std::string write(const std::string& name, const std::string& text) {
        const fs::path p = dir_ / name;
        std::ofstream(p, std::ios::binary) << text;
        return p.string();
    }
    fs::path dir_;
};

TEST_F(XmlTest, SpansAreWellFormedAndMathMlIsValid) {
    // Degenerate forms whose empty content the MathML DTD does not allow.
    const std::set<std::string> invalid_by_design = {"root(x)"};
    // All files go to one xmllint run each (the DTD loads once); failures name their file.
    std::string spans, maths;
    std::vector<std::pair<std::string, std::string>> files;  // (math file, source)
    int i = 0;
    for (const auto& c : kMathml) {
        for (bool display : {false, true}) {
            const std::string html = md_parser::math::to_html(c.in, display).value();
            const std::string id = std::to_string(i++);
            spans += " " + write("span" + id + ".xml", html);
            const std::size_t a = html.find("<math"), b = html.find("</math>");
            ASSERT_NE(b, std::string::npos);
            const std::string m = write("math" + id + ".xml", html.substr(a, b + 7 - a));
            maths += " " + m;
            files.emplace_back(m, c.in);
        }
    }
    std::string out;
    EXPECT_EQ(run("xmllint --noout" + spans, out), 0) << out;
    run(std::string("xmllint --noout --dtdvalid ") + kDtd + maths, out);
    for (const auto& [file, source] : files) {
        const bool failed = out.find(file + " does not validate") != std::string::npos ||
                            out.find(file + ":") != std::string::npos;
        EXPECT_EQ(failed, invalid_by_design.count(source) > 0) << source << "\n" << out;
    }
}

}  // namespace
