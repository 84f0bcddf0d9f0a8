/*
 * Maps languages to their names, grammars and comment markers, and recognizes a language from its
 * name or a file path. One static table holds the facts for languages with a grammar; a second
 * array turns a language value into a row number, and the accessors go through it. Values without
 * a row, such as CSV or plain text, are handled separately in name() and from_path(). The tables
 * are immutable, so calls need no order.
 */
#include "synhl/lang.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "encoding/utf8.hpp"

namespace synhl::lang {
namespace {

using sv = std::string_view;
using L = Language;

// The length is passed as the precision because a string_view need not end in a null byte.
[[noreturn]] void contract_failure(std::string_view what) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

constexpr std::array<sv, 0> kNone{};
constexpr std::array<sv, 1> kRs{"rs"}, kPy{"py"}, kZig{"zig"}, kJs{"js"}, kTs{"ts"}, kJson{"json"},
    kToml{"toml"}, kCss{"css"}, kHtml{"html"}, kC1{"lua"}, kSql{"sql"}, kGo{"go"}, kJust{"just"}, kFl{"fl"};
constexpr std::array<sv, 2> kMd{"md", "markdown"}, kXml{"svg", "xml"}, kSh{"sh", "bash"}, kNu{"nu", "nuon"},
    kC{"c", "h"}, kHcl{"tf", "hcl"}, kYaml{"yml", "yaml"}, kDiff{"diff", "patch"},
    kDockerNames{"Dockerfile", "dockerfile"};
constexpr std::array<sv, 4> kJustNames{"justfile", "Justfile", ".justfile", ".Justfile"};

using Block = std::pair<sv, sv>;
constexpr Block kSlashStar{"/*", "*/"};
constexpr Block kHtmlComment{"<!--", "-->"};

// Row order must match the list in kRowOf. TypeScript names the javascript grammar, so several
// languages may share one. Rows with kNone for both extensions and file names, such as
// markdown_inline, are reachable by name but never from a path.
const std::array<LanguageSpec, 25> kTable{{
    {"rust", kRs, kNone, "rust", "//", kSlashStar, L::Rust},
    {"python", kPy, kNone, "python", "#", std::nullopt, L::Python},
    {"zig", kZig, kNone, "zig", "//", std::nullopt, L::Zig},
    {"javascript", kJs, kNone, "javascript", "//", kSlashStar, L::JavaScript},
    {"typescript", kTs, kNone, "javascript", "//", kSlashStar, L::TypeScript},
    {"json", kJson, kNone, "json", std::nullopt, std::nullopt, L::Json},
    {"toml", kToml, kNone, "toml", "#", std::nullopt, L::Toml},
    {"markdown", kMd, kNone, "markdown", std::nullopt, kHtmlComment, L::Markdown},
    {"markdown_inline", kNone, kNone, "markdown_inline", std::nullopt, kHtmlComment, L::MarkdownInline},
    {"css", kCss, kNone, "css", std::nullopt, kSlashStar, L::Css},
    {"html", kHtml, kNone, "html", std::nullopt, kHtmlComment, L::Html},
    {"xml", kXml, kNone, "xml", std::nullopt, kHtmlComment, L::Xml},
    {"shell", kSh, kNone, "bash", "#", std::nullopt, L::Shell},
    {"nushell", kNu, kNone, "nu", "#", std::nullopt, L::Nushell},
    {"c", kC, kNone, "c", "//", kSlashStar, L::C},
    {"lua", kC1, kNone, "lua", "--", Block{"--[[", "]]"}, L::Lua},
    {"sql", kSql, kNone, "sql", "--", kSlashStar, L::Sql},
    {"hcl", kHcl, kNone, "hcl", "#", kSlashStar, L::Hcl},
    {"go", kGo, kNone, "go", "//", kSlashStar, L::Go},
    {"yaml", kYaml, kNone, "yaml", "#", std::nullopt, L::Yaml},
    {"dockerfile", kNone, kDockerNames, "dockerfile", "#", std::nullopt, L::Dockerfile},
    {"just", kJust, kJustNames, "just", "#", std::nullopt, L::Just},
    {"diff", kDiff, kNone, "diff", std::nullopt, std::nullopt, L::Diff},
    {"fl", kFl, kNone, "fl", "#", std::nullopt, L::Fl},
    {"rust_format_args", kNone, kNone, "rust_format_args", std::nullopt, std::nullopt, L::RustFormatArgs},
}};

// Row index per language value; -1 where there is no row.
constexpr std::array<int, Language::count> kRowOf = [] {
  std::array<int, Language::count> rows{};
  // Repeats the row order of kTable, which is not constexpr and so cannot be read here. Adding or
  // moving a row means changing both, or lookups return another language's spec.
  const L::Value with_row[25] = {L::Rust, L::Python, L::Zig, L::JavaScript, L::TypeScript, L::Json, L::Toml,
                                 L::Markdown, L::MarkdownInline, L::Css, L::Html, L::Xml, L::Shell, L::Nushell,
                                 L::C, L::Lua, L::Sql, L::Hcl, L::Go, L::Yaml, L::Dockerfile, L::Just, L::Diff,
                                 L::Fl, L::RustFormatArgs};
  // Zero is a valid row (Rust), so the absent marker must be filled in before the rows are
  // assigned.
  for (auto& r : rows) r = -1;
  for (int i = 0; i < 25; ++i) rows[with_row[i]] = i;
  return rows;
}();

const LanguageSpec* row_of(Language l) {
  int i = kRowOf[l.value()];
  return i < 0 ? nullptr : &kTable[static_cast<std::size_t>(i)];
}

// Indexed by the language value, so the order must follow the enum, including the values that have
// no row.
constexpr std::array<sv, Language::count> kDebugNames{
    "Rust", "Python", "Zig", "JavaScript", "TypeScript", "Json", "JsonLines", "Csv", "Tsv", "Log", "Toml",
    "Markdown", "MarkdownInline", "Wit", "Css", "Html", "Xml", "Shell", "Nushell", "C", "Lua", "Sql", "Hcl",
    "Go", "Yaml", "Dockerfile", "Just", "Diff", "Fl", "RustFormatArgs", "Plain"};

bool valid_utf8(sv s) { return encoding::utf8::is_valid(s); }

}  // namespace

std::span<const LanguageSpec> language_table() { return kTable; }

// Aborts for a language without a row, so check has_grammar() first when the language may be one.
const LanguageSpec& language_spec(Language language) {
  if (const auto* row = row_of(language)) return *row;
  if (language == L::Plain) contract_failure("plain text has no language spec");
  contract_failure("all language ids must have specs");
}

bool Language::has_grammar() const { return row_of(*this) != nullptr; }

// The default branch dereferences the row unchecked: a new value without a row needs its own case
// here.
std::string_view Language::name() const {
  switch (value_) {
    case JsonLines: return "jsonl";
    case Csv: return "csv";
    case Tsv: return "tsv";
    case Log: return "log";
    case Plain: return "plain";
    case Wit: return "wit";
    default: return row_of(*this)->name;
  }
}

std::string_view Language::grammar_name() const {
  if (const auto* row = row_of(*this)) return row->grammar;
  contract_failure(std::string(name()) + " has no tree-sitter grammar");
}

std::optional<std::string_view> Language::line_comment() const {
  const auto* row = row_of(*this);
  return row ? row->line_comment : std::nullopt;
}

std::optional<std::pair<std::string_view, std::string_view>> Language::block_comment() const {
  const auto* row = row_of(*this);
  return row ? row->block_comment : std::nullopt;
}

std::string_view Language::debug_name() const { return kDebugNames[value_]; }

// A language without a row shares with nothing, not even itself: Plain against Plain is false,
// while JavaScript against TypeScript is true.
bool Language::shares_grammar(Language a, Language b) {
  const auto* ra = row_of(a);
  const auto* rb = row_of(b);
  return ra && rb && ra->grammar == rb->grammar;
}

bool Language::path_shares_grammar(std::string_view path, Language language) {
  auto found = from_path(path);
  return found && shares_grammar(*found, language);
}

// Matches table names exactly, so "jsonl" or "plain" gives nullopt although name() returns them.
std::optional<Language> Language::from_name(std::string_view text) {
  for (const auto& row : kTable)
    if (row.name == text) return row.language;
  return std::nullopt;
}

std::optional<Language> Language::from_path(std::string_view path) {
  auto slash = path.find_last_of('/');
  sv file = slash == sv::npos ? path : path.substr(slash + 1);
  if (file.empty() || file == "." || file == "..") return std::nullopt;
  // Whole names go first, so ".justfile" is found before the leading-dot check rejects it. A name
  // that is not UTF-8 only skips this step; its extension may still match.
  if (valid_utf8(file))
    for (const auto& row : kTable)
      for (sv n : row.file_names)
        if (n == file) return row.language;
  auto dot = file.find_last_of('.');
  // A leading dot marks a hidden file, not an extension: ".rs" gives nullopt, while "a.tar.rs"
  // gives Rust.
  if (dot == sv::npos || dot == 0) return std::nullopt;
  sv ext = file.substr(dot + 1);
  // Eight bytes is the length of "markdown", the longest extension known here; a longer one must
  // raise this limit.
  if (ext.empty() || ext.size() > 8 || !valid_utf8(ext)) return std::nullopt;
  for (const auto& row : kTable)
    for (sv e : row.extensions)
      if (e == ext) return row.language;
  // These languages have no table row, so their extensions are matched by hand.
  if (ext == "jsonl" || ext == "ndjson") return Language(JsonLines);
  if (ext == "csv") return Language(Csv);
  if (ext == "tsv") return Language(Tsv);
  if (ext == "log") return Language(Log);
  return std::nullopt;
}

}  // namespace synhl::lang
