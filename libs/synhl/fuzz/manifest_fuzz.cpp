// libFuzzer target for the grammar manifest reader: any text as grammars.toml gives a source or
// one of the reader's errors for every lookup, and seeding a home whose manifest holds that text
// either extends it into a manifest that still reads or reports an error; nothing crashes.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "synhl/grammar.hpp"

namespace fs = std::filesystem;
namespace grammar = synhl::grammar;

namespace {

fs::path g_manifest;

void write_manifest(std::string_view text) {
    std::ofstream out(g_manifest, std::ios::binary | std::ios::trunc);
    out.write(text.data(), std::streamsize(text.size()));
    if (!out) std::abort();
}

void look_up_all() {
    for (std::string_view name : {"rust", "json", "typescript", "", "local"}) {
        auto s = grammar::parse_grammar_manifest(name);
        if (!s && s.error().kind() != grammar::GrammarError::Kind::NoManifestEntry &&
            s.error().kind() != grammar::GrammarError::Kind::Git) {
            std::abort();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char tmpl[] = "/tmp/synhl-manifest-fuzz-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    ::setenv("HOME", tmpl, 1);
    grammar::set_home_dir_name(".grammars");
    fs::create_directories(grammar::grammar_home());
    g_manifest = grammar::grammar_home() / "grammars.toml";
    // The query files are written once here; later seeding only compares them.
    write_manifest("");
    if (!grammar::seed_grammar_home()) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    write_manifest(text);
    look_up_all();
    if (grammar::seed_grammar_home()) look_up_all();
    return 0;
}
