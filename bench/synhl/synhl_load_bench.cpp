// Loading grammars against the bare tree-sitter runtime, in one run:
//   - ours: load_or_build of every grammar on its happy path (library built and current): the
//     staleness check, dlopen, entry symbol, ABI check, a parser, the six query files read with their
//     inherits resolved and compiled;
//   - reference: dlopen, dlsym, the ABI check, a parser, the six files read and ts_query_new on each.
// Both close what they opened, so every round loads the libraries for real. Then is_loaded and
// loaded through the registry, in ns per call.
//
// Grammars are built from their npm sources in a temporary grammar home (the first argument, a
// directory of libraries built earlier, e.g. the test build's grammar cache, saves the compiling).
#include <dlfcn.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/timing.hpp"
#include "npm_grammar_home.hpp"
#include "synhl/loader.hpp"
#include "synhl/registry.hpp"

namespace {

namespace fs = std::filesystem;
using synhl::grammar::QueryKind;

volatile std::size_t g_sink = 0;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void ours(const std::vector<std::string>& names) {
  for (const auto& name : names) {
    auto g = synhl::grammar::load_or_build(name);
    if (!g) {
      fmt::print(stderr, "{}: {}\n", name, g.error().message());
      std::exit(1);
    }
    g_sink = g_sink + (g->queries[0] ? g->queries[0]->size() : 0);
  }
}

void reference(const std::vector<std::string>& names) {
  const fs::path queries = synhl::grammar::grammar_home() / "queries";
  for (const auto& name : names) {
    void* handle = ::dlopen(synhl::grammar::library_path(name).c_str(), RTLD_NOW | RTLD_LOCAL);
    auto fn = reinterpret_cast<const TSLanguage* (*)()>(::dlsym(handle, ("tree_sitter_" + name).c_str()));
    const TSLanguage* language = fn();
    const auto abi = ts_language_abi_version(language);
    if (abi < 13 || abi > 15) std::exit(1);
    TSParser* parser = ts_parser_new();
    ts_parser_set_language(parser, language);
    for (int k = 0; k < 6; ++k) {
      auto text = read_file(queries / name /
                            (std::string(synhl::grammar::query_kind_name(static_cast<QueryKind>(k))) + ".scm"));
      if (text.empty()) continue;
      std::uint32_t offset = 0;
      TSQueryError error = TSQueryErrorNone;
      TSQuery* q = ts_query_new(language, text.data(), static_cast<std::uint32_t>(text.size()), &offset, &error);
      if (q) ts_query_delete(q);
      g_sink = g_sink + text.size();
    }
    ts_parser_delete(parser);
    ts_language_delete(language);
    ::dlclose(handle);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> names;
  for (const auto& g : synhl_test::all_npm_grammars()) names.push_back(g.name);
  synhl_test::NpmGrammarHome home(names);
  if (!home.ok()) return 1;
  const fs::path cache = argc > 1 ? fs::path(argv[1]) : fs::path();
  // Build (or take from the cache) every library, then close them all again.
  for (const auto& name : names) {
    std::error_code ec;
    for (const auto& e : cache.empty() ? fs::directory_iterator() : fs::directory_iterator(cache, ec))
      if (e.path().filename().string().starts_with(name + "-") && e.path().extension() == ".so") {
        fs::create_directories(synhl::grammar::library_path(name).parent_path(), ec);
        fs::copy_file(e.path(), synhl::grammar::library_path(name), fs::copy_options::overwrite_existing, ec);
      }
  }
  ours(names);

  const auto [ms_ours, ms_ref] = bench::pair_ms(7, [&] { ours(names); }, [&] { reference(names); });
  fmt::print("load {} grammars: ours {:.2f} ms, bare runtime {:.2f} ms, ratio {:.2f} (target <= 1.2)\n",
             names.size(), ms_ours, ms_ref, ms_ours / ms_ref);

  if (!synhl::grammar::ensure_loaded("json")) return 1;
  constexpr int kCalls = 1'000'000;
  auto per_call = [&](auto&& f, int n) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) f();
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() / n;
  };
  const double ns_is = per_call([] { g_sink = g_sink + synhl::grammar::is_loaded(synhl::lang::Language::Json); }, kCalls);
  const double ns_loaded = per_call(
      [] {
        auto h = synhl::grammar::loaded(synhl::lang::Language::Json);
        g_sink = g_sink + (h && h->queries[0] ? h->queries[0]->size() : 0);
      },
      kCalls / 10);
  fmt::print("is_loaded {:.0f} ns per call, loaded {:.0f} ns per call (json, with its query texts copied)\n", ns_is,
             ns_loaded);
  return 0;
}
