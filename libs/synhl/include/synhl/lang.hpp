#pragma once
// The fixed set of languages the highlighter knows, and how a language is found from a name or a path.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

namespace synhl::lang {

class Language {
public:
  enum Value : std::uint8_t {
    Rust, Python, Zig, JavaScript, TypeScript, Json, JsonLines, Csv, Tsv, Log, Toml, Markdown,
    MarkdownInline, Wit, Css, Html, Xml, Shell, Nushell, C, Lua, Sql, Hcl, Go, Yaml, Dockerfile, Just,
    Diff, Fl, RustFormatArgs, Plain,
  };
  static constexpr std::size_t count = 31;

  constexpr Language(Value v) : value_(v) {}  // NOLINT: a Language is its value
  constexpr Value value() const { return value_; }
  constexpr friend bool operator==(Language, Language) = default;

  // False for the languages that are shown without a grammar (and for Wit, which nothing produces).
  bool has_grammar() const;
  std::string_view name() const;
  // Only for languages with a grammar; anything else is a caller's fault and aborts.
  std::string_view grammar_name() const;
  std::optional<std::string_view> line_comment() const;
  std::optional<std::pair<std::string_view, std::string_view>> block_comment() const;

  static bool shares_grammar(Language a, Language b);
  static bool path_shares_grammar(std::string_view path, Language language);
  static std::optional<Language> from_name(std::string_view text);
  // Only the last path component counts; `path` holds raw bytes (need not be UTF-8).
  static std::optional<Language> from_path(std::string_view path);

  // Enumerator name as shown in debug output ("Rust", "JsonLines", …).
  std::string_view debug_name() const;

private:
  Value value_;
};

struct LanguageSpec {
  std::string_view name;
  std::span<const std::string_view> extensions;
  std::span<const std::string_view> file_names;
  std::string_view grammar;
  std::optional<std::string_view> line_comment;
  std::optional<std::pair<std::string_view, std::string_view>> block_comment;
  Language language;
};

// The 25 rows, in value order.
std::span<const LanguageSpec> language_table();
// The row of a language with a grammar; any other language is a caller's fault and aborts.
const LanguageSpec& language_spec(Language language);

}  // namespace synhl::lang
