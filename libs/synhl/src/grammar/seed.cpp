/*
 * Fills the grammar home directory with the built-in manifest and query files while keeping what
 * the user changed there. seed_grammar_home creates the directories, writes or extends the
 * manifest, then handles the query files one after another. A fingerprint of each seeded text is
 * stored under .seed-hashes, and comparing it with the file on disk tells an untouched older seed,
 * which is replaced, from an edited file, which is kept. The first error ends the run and is
 * returned.
 */
#include <array>
#include <set>
#include <system_error>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "grammar/files.hpp"
#include "seed_texts.hpp"
#include "synhl/grammar.hpp"

namespace synhl::grammar {
namespace {

namespace fs = std::filesystem;

// The count must follow the rows of the included table: extra rows do not compile, but missing
// ones can leave blank entries at the end.
const std::array<SeedQuery, 57> kSeedQueries{{
#include "grammar/seed_table.inc"
}};

// 64-bit FNV-1a, with the product wrapping modulo 2^64. Its results are stored on disk, so a
// changed algorithm would make files holding an older seed look edited.
constexpr std::uint64_t fnv1a64(std::string_view bytes) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (char c : bytes) {
    // Without the cast, bytes above 0x7f would be sign-extended where char is signed and give
    // another hash.
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ULL;
  }
  return h;
}

// Two files were seeded before records existed; a file still holding that earlier text is ours to
// replace. Only its fingerprint matters.
struct Legacy {
  std::string_view relative_path;
  std::uint64_t fingerprint;
};
constexpr std::array<Legacy, 2> kLegacy{{
    {"css/highlights.scm", fnv1a64("(comment) @comment\n(string_value) @string\n(color_value) @constant\n"
                                   "(property_name) @property\n(tag_name) @tag\n")},
    {"ecma/highlights.scm", fnv1a64("(comment) @comment\n(string) @string\n(number) @number\n"
                                    "(identifier) @variable\n")},
}};

std::string_view trim(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

// The name of a manifest block: from the first line reading `name = "…"`.
std::optional<std::string> block_name(std::string_view block) {
  std::size_t pos = 0;
  // Every pass sets `pos` beyond a line end, so the loop also handles a last line without a
  // newline and stops after it.
  while (pos <= block.size()) {
    auto end = block.find('\n', pos);
    if (end == std::string_view::npos) end = block.size();
    auto line = trim(block.substr(pos, end - pos));
    pos = end + 1;
    if (!line.starts_with("name")) continue;
    line.remove_prefix(4);
    line = trim(line);
    // Rejects longer keys: `names = "x"` leaves `s = "x"` here and is skipped, while `name =
    // "css"` goes on to yield css.
    if (!line.starts_with('=')) continue;
    line.remove_prefix(1);
    line = trim(line);
    if (!line.starts_with('"')) continue;
    line.remove_prefix(1);
    return std::string(line.substr(0, line.find('"')));
  }
  return std::nullopt;
}

// Splits the manifest at its table headers and puts the header back on each piece. Text ahead of
// the first separator also becomes a block, which merge_manifest ignores if it has no name.
std::vector<std::string> seed_blocks() {
  std::vector<std::string> blocks;
  std::string_view text = seed_manifest();
  constexpr std::string_view kSep = "\n[[grammar]]";
  std::size_t start = 0;
  for (;;) {
    auto at = text.find(kSep, start);
    auto piece = text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start);
    piece = trim(piece);
    // A comment introducing the next block ends up at the tail of this piece and is cut off. In
    // the manifest, a block's keys must therefore come before any line starting with #.
    if (auto cut = piece.find("\n#"); cut != std::string_view::npos) piece = piece.substr(0, cut);
    piece = trim(piece);
    blocks.push_back("[[grammar]]\n" + std::string(piece));
    if (at == std::string_view::npos) break;
    start = at + kSep.size();
  }
  return blocks;
}

// Appends the built-in blocks whose names the user's manifest lacks and leaves its existing text
// as it is. A block the user deleted therefore comes back on the next run.
std::expected<void, std::string> merge_manifest(const fs::path& manifest) {
  auto old = detail::read_text(manifest);
  if (!old) return std::unexpected(old.error());
  toml::table root;
  try {
    root = toml::parse(*old);
  } catch (const toml::parse_error& e) {
    return std::unexpected(detail::toml_error_text(e));
  }
  std::set<std::string, std::less<>> names;
  if (const auto* arr = root["grammar"].as_array())
    for (const auto& node : *arr)
      if (const auto* t = node.as_table())
        if (auto n = (*t)["name"].value<std::string>()) names.insert(*n);
  std::string kept;
  for (const auto& block : seed_blocks()) {
    auto name = block_name(block);
    // insert() fails for names the user already has and also for a name repeated among the
    // built-in blocks.
    if (!name || !names.insert(*name).second) continue;
    if (!kept.empty()) kept += "\n\n";
    kept += block;
  }
  if (kept.empty()) return {};
  std::string text = *old;
  // Leaves one blank line before the new blocks whether or not the old text ended in a newline.
  text += old->ends_with('\n') ? "\n" : "\n\n";
  text += kept;
  return detail::write_replace(manifest, text);
}

std::expected<void, std::string> seed_query(const fs::path& queries, const SeedQuery& q) {
  auto path = queries / q.relative_path;
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected(ec.message());
  // The file is written before its record. If the record fails, the next run finds equal text and
  // writes it then.
  auto refresh = [&]() -> std::expected<void, std::string> {
    if (auto w = detail::write_replace(path, q.content); !w) return w;
    return record_seed_hash(queries, q.relative_path, q.content);
  };
  if (!fs::exists(path, ec)) return refresh();
  auto current = detail::read_text(path);
  if (!current) return std::unexpected(current.error());
  auto fp = seed_fingerprint(*current);
  if (fp == seed_fingerprint(q.content)) return record_seed_hash(queries, q.relative_path, q.content);
  // A record matching the file means it still holds an earlier seed. If A was seeded and the
  // built-in text is now B, a file still reading A is replaced, while one edited to C is kept.
  if (auto rec = detail::read_text(seed_hash_path(queries, q.relative_path))) {
    auto r = trim(*rec);
    if (!r.empty() && r == fp) return refresh();
  }
  for (const auto& l : kLegacy)
    if (l.relative_path == q.relative_path && fmt::format("{:016x}", l.fingerprint) == fp) return refresh();
  return {};  // edited by the user: theirs to keep
}

}  // namespace

std::string_view seed_manifest() { return seed_texts::manifest; }

std::span<const SeedQuery> seed_queries() { return kSeedQueries; }

std::string seed_fingerprint(std::string_view bytes) {
  return fmt::format("{:016x}", fnv1a64(bytes));
}

fs::path seed_hash_path(const fs::path& queries_dir, std::string_view relative_path) {
  // Mirrors the query path: css/highlights.scm gets .seed-hashes/css/highlights.scm.hash.
  return queries_dir / ".seed-hashes" / (std::string(relative_path) + ".hash");
}

std::expected<void, std::string> record_seed_hash(const fs::path& queries_dir, std::string_view relative_path,
                                                  std::string_view content) {
  auto path = seed_hash_path(queries_dir, relative_path);
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected(ec.message());
  return detail::write_replace(path, seed_fingerprint(content));
}

std::expected<void, std::string> seed_grammar_home() {
  auto home = grammar_home();
  auto queries = home / "queries";
  std::error_code ec;
  fs::create_directories(home / "grammars", ec);
  // Skipped after a failure so that the first error is the one reported.
  if (!ec) fs::create_directories(queries, ec);
  if (ec) return std::unexpected(ec.message());
  auto manifest = home / "grammars.toml";
  if (!fs::exists(manifest, ec)) {
    if (auto w = detail::write_replace(manifest, seed_manifest()); !w) return w;
  } else if (auto m = merge_manifest(manifest); !m) {
    return m;
  }
  for (const auto& q : kSeedQueries)
    if (auto r = seed_query(queries, q); !r) return r;
  return {};
}

}  // namespace synhl::grammar
