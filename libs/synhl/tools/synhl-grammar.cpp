// synhl-grammar: the grammar home of $HOME by hand.
//   seed              writes the manifest and query files the home lacks
//   load [NAME…]      loads (fetching and building as needed) the named grammars, or every one
//   rebuild           deletes every built grammar and checkout, then fetches and builds them again
//   report            every grammar's ABI and the verdict on each of its query files
// Exit status: 0 when everything asked for worked, 1 when something failed, 2 on a usage error.
#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "synhl/grammar.hpp"
#include "synhl/registry.hpp"

namespace {

using namespace synhl::grammar;

constexpr std::string_view kUsage = "usage: synhl-grammar seed | load [NAME...] | rebuild | report\n";

int print_result(const LoadAllResult& r) {
  for (const auto& name : r.loaded) fmt::print("loaded  {}\n", name);
  for (const auto& [name, error] : r.failed) fmt::print("failed  {}: {}\n", name, error);
  return r.failed.empty() ? 0 : 1;
}

std::string status_text(const QueryStatus& s) {
  switch (s.kind) {
    case QueryStatus::Kind::Valid: return fmt::format("valid({})", s.patterns);
    case QueryStatus::Kind::Invalid: return "invalid";
    case QueryStatus::Kind::Absent: break;
  }
  return "-";
}

int report() {
  fmt::print("{:<18} {:<12} {:<12} {:<12} {:<12} {:<12} {:<12} {}\n", "grammar", "highlights", "textobjects",
             "symbols", "locals", "injections", "indents", "abi");
  for (const auto& r : grammar_report()) {
    std::string abi = std::holds_alternative<std::uint32_t>(r.abi) ? std::to_string(std::get<std::uint32_t>(r.abi))
                                                                   : std::get<std::string>(r.abi);
    fmt::print("{:<18} {:<12} {:<12} {:<12} {:<12} {:<12} {:<12} {}\n", r.grammar, status_text(r.highlights),
               status_text(r.textobjects), status_text(r.symbols), status_text(r.locals), status_text(r.injections),
               status_text(r.indents), abi);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  if (args.empty()) {
    std::fputs(kUsage.data(), stderr);
    return 2;
  }
  const std::string_view command = args.front();
  if (command == "seed" && args.size() == 1) {
    if (auto seeded = seed_grammar_home(); !seeded) {
      fmt::print(stderr, "error: {}\n", seeded.error());
      return 1;
    }
    fmt::print("seeded {}\n", grammar_home().string());
    return 0;
  }
  if (command == "load") {
    if (args.size() == 1) return print_result(load_all());
    (void)seed_grammar_home();
    LoadAllResult r;
    for (auto name : std::span<const std::string_view>(args).subspan(1)) {
      if (auto loaded = ensure_loaded(name))
        r.loaded.emplace_back(name);
      else
        r.failed.emplace_back(std::string(name), loaded.error().message());
    }
    return print_result(r);
  }
  if (command == "rebuild" && args.size() == 1) return print_result(rebuild_all());
  if (command == "report" && args.size() == 1) return report();
  std::fputs(kUsage.data(), stderr);
  return 2;
}
