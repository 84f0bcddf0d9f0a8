/*
 * Checks a ZIP reading library against archives written by installed command-line archivers and
 * against archives assembled byte by byte in memory. A test goes through the same steps: get an
 * archive, open it as Archive from a path, a descriptor or a span of bytes, list it with
 * entries(), pick an Entry and read its data through open_entry. Each step returns a value or an
 * error, so the error tests also fix at which step a given kind of damage is noticed. Input data
 * comes from seeded generators, so a failure can be repeated. Tests that need an external program
 * ask have() first and work inside a TempDir.
 */
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <zstd.h>

#include "common/private_dir.hpp"
#include "zip_writer.hpp"
#include "ziparchive/ziparchive.hpp"

namespace fs = std::filesystem;
using ziparchive::Archive;
using ziparchive::Entry;
using ziparchive::ErrorKind;

namespace {

// ---------------------------------------------------------------------------------------------
// Helpers

std::string random_bytes(std::size_t n, std::uint32_t seed) {
  // The standard fixes the output of mt19937 for a given seed, so the same n and seed give the
  // same bytes on each run. Such bytes hardly compress, which makes them the opposite case to the
  // repetitive and word data below.
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng() & 0xFF);
  return s;
}

// Text with a long period: a 40 KiB random block repeated, so that matches reach back
// further than deflate's 32 KiB window, interleaved with short varied lines.
std::string repetitive_bytes(std::size_t n) {
  // The 200 lines after the first block take 5890 bytes, so the second copy of the block starts
  // 46850 bytes after the first. That is beyond deflate's 32768 but within the 65536 that
  // Deflate64 can reach, so only the larger window finds these matches.
  std::string block = random_bytes(40 * 1024, 7);
  std::string s;
  // The line number runs on across blocks, so the text between two copies of the block differs
  // each time.
  int line = 0;
  while (s.size() < n) {
    s += block;
    for (int i = 0; i < 200; ++i) s += "line " + std::to_string(line++) + " of the repeated text\n";
  }
  // The loop overshoots and this cuts back to exactly n. For n up to 40960 the result is only the
  // start of the random block, with no repetition in it.
  s.resize(n);
  return s;
}

// Word salad: compressible but with many distinct contexts, so that a small PPMd model fills up.
std::string word_text(std::size_t n, std::uint32_t seed) {
  static const char* words[] = {"photo", "album", "camera", "light", "shadow", "river", "mountain", "street",
                                "portrait", "summer", "winter", "festival", "family", "garden", "harbour",
                                "evening", "morning", "cloud", "forest", "lantern", "mirror", "window"};
  std::mt19937 rng(seed);
  std::string s;
  while (s.size() < n) {
    // 22 is the number of words in the table above; the two must be changed together, since a
    // larger number would index past the end.
    s += words[rng() % 22];
    s += (rng() % 9 == 0) ? ".\n" : " ";
    // About one word in fifty is followed by a random decimal number with no space after it, which
    // keeps bringing in contexts the model has not met.
    if (rng() % 50 == 0) s += std::to_string(rng());
  }
  s.resize(n);
  return s;
}

// Creates the parent folders first, so that names such as "dir/small.txt" can be written straight
// into an empty temporary directory. An existing file is replaced.
void write_file(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// Reads the whole file without newline translation. A file that cannot be opened gives an empty
// string, not an error.
std::string read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Runs a program (no shell) in `cwd`, output discarded; returns its exit status.
int run(const std::vector<std::string>& argv, const fs::path& cwd) {
  pid_t pid = fork();
  if (pid == 0) {
    // The directory is changed in the child only, so the test process keeps its own. The child
    // leaves through _exit because exit would run the test program's exit handlers and flush its
    // copied output buffers a second time.
    if (chdir(cwd.c_str()) != 0) _exit(127);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    std::vector<char*> args;
    // execvp wants an array of non-const pointers ending in null. The pointers borrow from argv,
    // which stays alive until the program image is replaced.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // Reached only when execvp fails, for instance because the program is not found; 127 is the
    // status shells use for that.
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A program ended by a signal has no exit status and gives -1, so a caller that compares with 0
  // treats it as failed.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// "command -v" is built into the shell, hence the detour through sh. The name is joined to the
// command unquoted, so it has to be a plain word.
bool have(const std::string& program) {
  return run({"sh", "-c", "command -v " + program}, "/") == 0;
}

// The span only borrows the string's bytes; no copy is made here, so the string has to stay alive
// and unchanged while the span is in use.
std::span<const std::byte> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::byte*>(s.data()), s.size()};
}

// Reads an entry to the end in chunks of `chunk` bytes.
std::expected<std::string, ziparchive::Error> read_entry(const Archive& a, const Entry& e, std::size_t chunk = 4096) {
  // A failure to open and a failure while reading come back in the same way, so callers that must
  // tell the two apart call open_entry themselves. On a read error the bytes collected so far are
  // dropped.
  auto r = a.open_entry(e);
  if (!r) return std::unexpected(r.error());
  std::string out;
  std::vector<std::byte> buf(chunk);
  for (;;) {
    auto n = r->read(buf);
    if (!n) return std::unexpected(n.error());
    // Zero bytes marks the end of the entry. A read may return fewer bytes than the buffer holds,
    // which is why the append below uses *n and not the chunk size.
    if (*n == 0) break;
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  return out;
}

// Compares the decoded name, not raw_name, and returns the first match or null. The pointer leads
// into the caller's vector, so it is valid only while that vector lives and is not resized.
const Entry* find(const std::vector<Entry>& entries, const std::string& name) {
  for (const auto& e : entries)
    if (e.name == name) return &e;
  return nullptr;
}

// Owns a fresh directory for one test: the constructor creates it and the destructor deletes it
// with its contents, also when an ASSERT leaves the test early. Failure to create it throws, which
// GoogleTest reports as a failed test.
class TempDir {
 public:
  TempDir() {
    auto base = common::private_temp_dir();
    if (!base) throw std::runtime_error(base.error());
    std::string tmpl = (*base / "ziptest-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so it needs a writable string, and tmpl
    // holds the real name only after the call.
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
    path_ = tmpl;
  }
  ~TempDir() {
    // With an error code remove_all reports failure without throwing for file system errors, which
    // matters in a destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Pairs of relative file name and contents. The vector keeps their order, and that is the order in
// which the names reach the archiver's command line.
struct Files {
  std::vector<std::pair<std::string, std::string>> list;
};

// The data every archiver round trip uses: crosses read chunk sizes and 64 KiB windows.
const Files& sample_files() {
  // Built once on first use and then shared by all archiver cases, since making the data again for
  // each case would only cost time.
  static const Files files = [] {
    Files f;
    // 200 KiB + 17 is 204817 bytes: three full 64 KiB windows and 8209 bytes more, so the data
    // ends in the middle of a window and also of a 1000-byte read.
    f.list.emplace_back("random.bin", random_bytes(200 * 1024 + 17, 1));
    f.list.emplace_back("repeat.txt", repetitive_bytes(700 * 1024 + 5));
    // An empty entry checks that the first read already reports the end, while the nested name
    // below checks that a folder separator survives the round trip.
    f.list.emplace_back("empty.txt", "");
    f.list.emplace_back("dir/small.txt", "a small file\n");
    return f;
  }();
  return files;
}

// ---------------------------------------------------------------------------------------------
// Archives written by real archivers

struct ArchiverCase {
  const char* label;
  std::vector<std::string> command;  // the archive name "out.zip" and file names are appended
  std::uint16_t method;              // expected for repeat.txt
  // Only bits that must be set are listed. A zero means that the flags are not checked, not that
  // they must be clear.
  std::uint16_t flags_set = 0;       // general-purpose flags expected on repeat.txt
};

// GoogleTest prints the parameter of a test through this operator; without it the struct would be
// shown as raw bytes.
std::ostream& operator<<(std::ostream& os, const ArchiverCase& c) { return os << c.label; }

class ZipArchiverRoundTrip : public ::testing::TestWithParam<ArchiverCase> {};

TEST_P(ZipArchiverRoundTrip, EveryEntryReadsBackExactly) {
  const ArchiverCase& c = GetParam();
  // A missing archiver skips the case instead of failing it, so the suite also runs on machines
  // that have only some of the tools.
  if (!have(c.command[0])) GTEST_SKIP() << c.command[0] << " is not installed";
  TempDir dir;
  std::vector<std::string> argv = c.command;
  // The archive name has to come directly after the command's own options: bsdtar's commands end
  // in -cf, which takes the next argument as the output file. The files to add follow it.
  argv.push_back("out.zip");
  for (const auto& [name, data] : sample_files().list) {
    write_file(dir.path() / name, data);
    argv.push_back(name);
  }
  // Running inside the temporary directory makes the stored names relative, so they match the
  // names in sample_files().
  ASSERT_EQ(run(argv, dir.path()), 0) << c.label;

  auto archive = Archive::open(dir.path() / "out.zip");
  ASSERT_TRUE(archive) << archive.error().message();
  auto entries = archive->entries();
  ASSERT_TRUE(entries) << entries.error().message();
  // entry_count() is available without a listing, so this compares the count known after opening
  // with the number of entries really found in the central directory.
  EXPECT_EQ(archive->entry_count(), entries->size());

  for (const auto& [name, data] : sample_files().list) {
    const Entry* e = find(*entries, name);
    ASSERT_NE(e, nullptr) << name;
    EXPECT_EQ(e->uncompressed_size, data.size());
    EXPECT_FALSE(e->encrypted);
    // The method is checked on this file alone, because archivers may store data that does not
    // shrink, such as random.bin or the empty file, whatever method was asked for.
    if (name == "repeat.txt") {
      EXPECT_EQ(e->method, c.method);
      // With flags_set 0x0002 the expression requires bit 1, which for LZMA announces an end
      // marker. With flags_set 0 it reads 0 == 0 and passes for any flags.
      EXPECT_EQ(e->flags & c.flags_set, c.flags_set);
    }
    // 1000 does not divide 64 KiB, so reads stop and resume inside a window; 65539 is just larger
    // than a window, so one read has to cross a window's edge.
    for (std::size_t chunk : {std::size_t{1000}, std::size_t{65536 + 3}}) {
      auto got = read_entry(*archive, *e, chunk);
      ASSERT_TRUE(got) << name << ": " << got.error().message();
      // Comparing inside EXPECT_TRUE keeps a mismatch from printing hundreds of kilobytes of
      // binary data, as EXPECT_EQ would.
      EXPECT_TRUE(*got == data) << name << " differs (chunk " << chunk << ")";
    }
  }
}

// The number after each command is the ZIP method id: 0 stored, 8 deflate, 9 Deflate64, 12 bzip2,
// 14 LZMA, 95 XZ, 98 PPMd. The label becomes the end of the test name, so it may hold only
// letters, digits and underscores, and must be unique.
INSTANTIATE_TEST_SUITE_P(
    ZipArchivers, ZipArchiverRoundTrip,
    ::testing::Values(ArchiverCase{"zip_stored", {"zip", "-q", "-0"}, 0},
                      ArchiverCase{"zip_deflate", {"zip", "-q", "-9"}, 8},
                      ArchiverCase{"zip_bzip2", {"zip", "-q", "-Z", "bzip2"}, 12},
                      ArchiverCase{"7z_copy", {"7z", "a", "-bd", "-tzip", "-mm=Copy"}, 0},
                      ArchiverCase{"7z_deflate", {"7z", "a", "-bd", "-tzip", "-mm=Deflate", "-mx=9"}, 8},
                      ArchiverCase{"7z_deflate64", {"7z", "a", "-bd", "-tzip", "-mm=Deflate64", "-mx=9"}, 9},
                      ArchiverCase{"7z_deflate64_fast", {"7z", "a", "-bd", "-tzip", "-mm=Deflate64", "-mx=1"}, 9},
                      ArchiverCase{"7z_bzip2", {"7z", "a", "-bd", "-tzip", "-mm=BZip2"}, 12},
                      ArchiverCase{"7z_lzma_eos", {"7z", "a", "-bd", "-tzip", "-mm=LZMA"}, 14, 0x0002},
                      ArchiverCase{"7z_lzma_no_eos", {"7z", "a", "-bd", "-tzip", "-mm=LZMA", "-meos=off"}, 14},
                      ArchiverCase{"7z_ppmd", {"7z", "a", "-bd", "-tzip", "-mm=PPMd"}, 98},
                      ArchiverCase{"7z_ppmd_order2", {"7z", "a", "-bd", "-tzip", "-mm=PPMd", "-mo=2"}, 98},
                      ArchiverCase{"7zz_xz", {"7zz", "a", "-bd", "-tzip", "-mm=XZ"}, 95},
                      ArchiverCase{"bsdtar_deflate", {"bsdtar", "--format", "zip", "-cf"}, 8},
                      ArchiverCase{"bsdtar_store",
                                   {"bsdtar", "--format", "zip", "--options", "zip:compression=store", "-cf"},
                                   0}),
    [](const auto& info) { return std::string(info.param.label); });

// PPMd models small enough to fill up, so that both ways of recovering memory (restart and
// cut-off) run many times.
TEST(ZipPpmd, ModelRestartAndCutOffRoundTrip) {
  if (!have("7z")) GTEST_SKIP();
  TempDir dir;
  // 1.7 million bytes in total, against a model memory of 1 or 2 MiB. The random stretch in the
  // middle floods the model with contexts that are of no use for the words after it.
  const std::string data = word_text(1200000, 3) + random_bytes(100000, 4) + word_text(400000, 5);
  write_file(dir.path() / "words.txt", data);
  struct Case {
    const char* archive;
    std::vector<std::string> opts;
    // Expected restoration method in the PPMd header: 0 restarts the model when memory runs out, 1
    // cuts it back.
    unsigned restore;
  };
  const Case cases[] = {
      {"restart.zip", {"-mm=PPMd", "-mo=16", "-mmem=1m"}, 0},
      {"cutoff.zip", {"-mm=PPMd", "-mo=16", "-mmem=1m", "-ma=1"}, 1},
      {"cutoff8.zip", {"-mm=PPMd", "-mo=8", "-mmem=2m", "-ma=1"}, 1},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {"7z", "a", "-bd", "-tzip"};
    argv.insert(argv.end(), c.opts.begin(), c.opts.end());
    argv.push_back(c.archive);
    argv.push_back("words.txt");
    ASSERT_EQ(run(argv, dir.path()), 0);
    // The restoration method sits in the top four bits of the entry's 2-byte PPMd header.
    std::string raw = read_file(dir.path() / c.archive);
    // The offset is 30 bytes of fixed local header, 9 for "words.txt" and 1 to reach the high byte
    // of the little-endian value; it holds only without a local extra field. For cutoff.zip the
    // value is 0x100F (order 16, 1 MiB, method 1), so this byte is 0x10 and the shift gives 1. The
    // cast keeps a byte above 0x7F from becoming negative.
    auto hdr = static_cast<unsigned char>(raw[30 + 9 + 1]);
    EXPECT_EQ(hdr >> 4, c.restore) << c.archive;
    auto archive = Archive::open(dir.path() / c.archive);
    ASSERT_TRUE(archive) << archive.error().message();
    auto entries = archive->entries();
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->size(), 1u);
    EXPECT_EQ((*entries)[0].method, ziparchive::method::ppmd);
    auto got = read_entry(*archive, (*entries)[0], 100000);
    ASSERT_TRUE(got) << c.archive << ": " << got.error().message();
    EXPECT_TRUE(*got == data) << c.archive;
  }
}

// ---------------------------------------------------------------------------------------------
// Hand-made entries for methods no installed archiver writes into ZIP

struct MethodCase {
  const char* label;
  // Builder that takes the entry's name and its uncompressed data and returns the entry with
  // compressed bytes, sizes and CRC filled in.
  ziptest::RawEntry (*make)(std::string, std::string);
};
std::ostream& operator<<(std::ostream& os, const MethodCase& c) { return os << c.label; }

// These two wrappers fix the third argument of ziptest::lzma, so that both stream forms fit the
// two-argument pointer in MethodCase.
ziptest::RawEntry lzma_eos(std::string n, std::string d) { return ziptest::lzma(std::move(n), std::move(d), true); }
ziptest::RawEntry lzma_plain(std::string n, std::string d) { return ziptest::lzma(std::move(n), std::move(d), false); }

class ZipHandMadeMethod : public ::testing::TestWithParam<MethodCase> {};

TEST_P(ZipHandMadeMethod, RoundTripsRandomRepetitiveAndEmpty) {
  const MethodCase& c = GetParam();
  const std::string random = random_bytes(150000, 11);
  const std::string repeat = repetitive_bytes(300000);
  // All three entries share one archive, so reading the later ones also depends on the offsets
  // being right after compressed data of varying length.
  auto zip = ziptest::build_zip({c.make("random.bin", random), c.make("repeat.txt", repeat), c.make("empty", "")});
  auto archive = Archive::open_memory(bytes_of(zip));
  ASSERT_TRUE(archive) << archive.error().message();
  auto entries = archive->entries();
  ASSERT_TRUE(entries) << entries.error().message();
  ASSERT_EQ(entries->size(), 3u);
  // Follows the order of the entries above; null stands for the empty entry and is turned into an
  // empty string in the comparison.
  const std::string* expected[] = {&random, &repeat, nullptr};
  for (std::size_t i = 0; i < 3; ++i) {
    for (std::size_t chunk : {std::size_t{1}, std::size_t{4093}, std::size_t{1u << 20}}) {
      // One-byte reads would need a call for each byte, so entries above 20000 bytes leave them
      // out. With 150000 and 300000 bytes here, that leaves the empty entry for this chunk size.
      if (chunk == 1 && i != 2 && (*entries)[i].uncompressed_size > 20000) continue;
      auto got = read_entry(*archive, (*entries)[i], chunk);
      ASSERT_TRUE(got) << (*entries)[i].name << ": " << got.error().message();
      EXPECT_TRUE(*got == (expected[i] ? *expected[i] : std::string())) << (*entries)[i].name;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(ZipMethods, ZipHandMadeMethod,
                         ::testing::Values(MethodCase{"stored", ziptest::stored},
                                           MethodCase{"deflate", ziptest::deflated},
                                           MethodCase{"xz", ziptest::xz}, MethodCase{"zstd", ziptest::zstd},
                                           MethodCase{"lzma_eos", lzma_eos}, MethodCase{"lzma_plain", lzma_plain}),
                         [](const auto& info) { return std::string(info.param.label); });

// ---------------------------------------------------------------------------------------------
// Directory listing: names, kinds, attributes

TEST(ZipListing, NamesInCp437AndUtf8) {
  ziptest::RawEntry cp437 = ziptest::stored(std::string("caf\x82 \x9c.txt"), "x");  // é and £ in CP437
  ziptest::RawEntry utf8 = ziptest::stored("caf\xc3\xa9.txt", "y");
  // Bit 11 (0x0800) of the flags declares that the name is UTF-8.
  utf8.flags |= 0x0800;
  // The byte 0xFF cannot occur in UTF-8. The listing is expected to go on and put U+FFFD, the
  // bytes EF BF BD, in its place.
  ziptest::RawEntry bad_utf8 = ziptest::stored("bad\xff.txt", "z");
  bad_utf8.flags |= 0x0800;
  // An Info-ZIP Unicode path record beside a CP437 name: used while its CRC matches.
  ziptest::RawEntry unicode = ziptest::stored("plain.txt", "w");
  const std::string greek = "\xce\xb1\xce\xb2.txt";
  // The record is id 0x7075, a length, version 1, the CRC-32 of the header's plain name, then the
  // UTF-8 name. Here the length is 1 + 4 + 8 = 13, as the two Greek letters take two bytes each
  // and ".txt" four.
  unicode.central_extra = ziptest::le16(0x7075) + ziptest::le16(static_cast<std::uint16_t>(5 + greek.size())) +
                          std::string("\x01", 1) + ziptest::le32(ziptest::crc32_of("plain.txt")) + greek;
  ziptest::RawEntry stale = ziptest::stored("other.txt", "v");
  // A well-formed record whose CRC does not belong to "other.txt", as happens when a tool renames
  // the entry but leaves the extra field. The header's own name has to win.
  stale.central_extra = ziptest::le16(0x7075) + ziptest::le16(1 + 4 + 5) + std::string("\x01", 1) +
                        ziptest::le32(12345) + "x.txt";
  // UTF-8 stored without the flag, as Info-ZIP on Unix and other archivers write it.
  ziptest::RawEntry unflagged = ziptest::stored("\xc3\x9cn\xc3\xaf \xe6\x97\xa5\xe6\x9c\xac.jpg", "u");
  auto zip = ziptest::build_zip({cp437, utf8, bad_utf8, unicode, stale, unflagged});
  auto archive = Archive::open_memory(bytes_of(zip));
  ASSERT_TRUE(archive);
  auto entries = archive->entries();
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 6u);
  EXPECT_EQ((*entries)[0].name, "caf\xc3\xa9 \xc2\xa3.txt");
  // raw_name keeps the stored bytes whatever decoding does to name.
  EXPECT_EQ((*entries)[0].raw_name, "caf\x82 \x9c.txt");
  EXPECT_FALSE((*entries)[0].utf8_flag);
  EXPECT_EQ((*entries)[1].name, "caf\xc3\xa9.txt");
  EXPECT_TRUE((*entries)[1].utf8_flag);
  EXPECT_EQ((*entries)[2].name, "bad\xef\xbf\xbd.txt");
  EXPECT_EQ((*entries)[3].name, "\xce\xb1\xce\xb2.txt");
  EXPECT_EQ((*entries)[4].name, "other.txt");
  EXPECT_EQ((*entries)[5].name, "\xc3\x9cn\xc3\xaf \xe6\x97\xa5\xe6\x9c\xac.jpg");
  // utf8_flag reports the flag bit, not how the name was decoded. Entries 0 and 5 both lack the
  // bit, yet entry 5 is valid UTF-8 and is kept, while the lone 0x82 in entry 0 is not and is read
  // as CP437.
  EXPECT_FALSE((*entries)[5].utf8_flag);
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ((*entries)[i].index, i);
}

// Windows archivers (.NET's ZipFile, PowerShell's Compress-Archive) separate folders with "\",
// which no Windows file name can hold; elsewhere a backslash may be part of a name.
TEST(ZipListing, BackslashesOfWindowsArchiversSeparateFolders) {
  struct Case {
    const char* label;
    // The high byte names the system that made the entry and the low byte the ZIP version, 20 for
    // 2.0. The high byte is what decides whether backslashes are turned into slashes.
    std::uint16_t made_by;
    bool utf8;
    const char* name;
  };
  const Case cases[] = {
      {"ms-dos", (0 << 8) | 20, false, "Photos/2019/IMG_1.jpg"},
      {"ntfs", (10 << 8) | 20, false, "Photos/2019/IMG_1.jpg"},
      {"vfat", (14 << 8) | 20, false, "Photos/2019/IMG_1.jpg"},
      {"ms-dos utf-8", (0 << 8) | 20, true, "Photos/2019/IMG_1.jpg"},
      {"unix", (3 << 8) | 20, false, "Photos\\2019\\IMG_1.jpg"},
      {"macos", (19 << 8) | 20, false, "Photos\\2019\\IMG_1.jpg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ziptest::RawEntry dir = ziptest::stored("Photos\\2019\\", "");
    ziptest::RawEntry pic = ziptest::stored("Photos\\2019\\IMG_1.jpg", "jpeg");
    for (auto* e : {&dir, &pic}) {
      e->made_by = c.made_by;
      if (c.utf8) e->flags |= 0x0800;
    }
    auto zip = ziptest::build_zip({dir, pic});
    auto archive = Archive::open_memory(bytes_of(zip));
    ASSERT_TRUE(archive);
    auto entries = archive->entries();
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->size(), 2u);
    // A trailing backslash marks a directory for all hosts in the table, also for Unix and macOS,
    // where backslashes inside the name are left alone.
    EXPECT_TRUE((*entries)[0].is_directory);
    EXPECT_EQ((*entries)[1].name, c.name);
    EXPECT_EQ((*entries)[1].raw_name, "Photos\\2019\\IMG_1.jpg");
  }
}

TEST(ZipListing, UnicodeNamesFromZip) {
  if (!have("zip")) GTEST_SKIP();
  TempDir dir;
  const std::string name = "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac/\xc3\x9cn\xc3\xaf.jpg";
  write_file(dir.path() / fs::path(name), "jpeg bytes");
  ASSERT_EQ(run({"zip", "-q", "-r", "out.zip", "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac"}, dir.path()), 0);
  auto archive = Archive::open(dir.path() / "out.zip");
  ASSERT_TRUE(archive);
  auto entries = archive->entries();
  ASSERT_TRUE(entries);
  // Only the decoded name is checked, so the test holds whether zip marks the name with the flag,
  // with a Unicode path record or not at all.
  EXPECT_NE(find(*entries, name), nullptr);
}

TEST(ZipListing, DirectoriesAndSymlinksFromZip) {
  if (!have("zip")) GTEST_SKIP();
  TempDir dir;
  write_file(dir.path() / "album/photo.jpg", "jpeg bytes");
  fs::create_directories(dir.path() / "album/empty");
  fs::create_symlink("album/photo.jpg", dir.path() / "link.jpg");
  // -y stores a symbolic link as a link; without it zip would follow link.jpg and store the
  // photo's bytes. -r also adds an entry for each folder, with a trailing slash, which is how the
  // empty one gets listed.
  ASSERT_EQ(run({"zip", "-q", "-r", "-y", "out.zip", "album", "link.jpg"}, dir.path()), 0);
  auto archive = Archive::open(dir.path() / "out.zip");
  ASSERT_TRUE(archive);
  auto entries = archive->entries();
  ASSERT_TRUE(entries);
  const Entry* d = find(*entries, "album/empty/");
  const Entry* link = find(*entries, "link.jpg");
  const Entry* photo = find(*entries, "album/photo.jpg");
  ASSERT_TRUE(d && link && photo);
  EXPECT_TRUE(d->is_directory);
  EXPECT_FALSE(d->is_symlink);
  EXPECT_TRUE(link->is_symlink);
  EXPECT_FALSE(link->is_directory);
  // 0xF000 masks the file type out of the Unix mode, and 0xA000 is the type of a symbolic link.
  EXPECT_EQ(link->unix_mode() & 0xF000, 0xA000);
  EXPECT_FALSE(photo->is_symlink);
  EXPECT_FALSE(photo->is_directory);
  // A link's data is its target.
  auto target = read_entry(*archive, *link);
  ASSERT_TRUE(target);
  EXPECT_EQ(*target, "album/photo.jpg");
}

TEST(ZipListing, BackslashDirectoryAndCommentAndAttributes) {
  auto dir_entry = ziptest::stored("Takeout\\Album\\", "");
  auto file = ziptest::deflated("Takeout/Album/IMG_0001.jpg", "pixels");
  // Unix archivers keep the mode in the upper 16 bits of the external attributes. Octal 0100600, a
  // regular file that only its owner can read and write, is 0x8180, so the field becomes
  // 0x81800000.
  file.external = 0100600u << 16;
  const std::string comment = "archive comment \x06\x05K P";  // looks a little like a signature
  auto zip = ziptest::build_zip({dir_entry, file}, false, comment);
  auto archive = Archive::open_memory(bytes_of(zip));
  ASSERT_TRUE(archive) << archive.error().message();
  EXPECT_EQ(archive->comment(), comment);
  auto entries = archive->entries();
  ASSERT_TRUE(entries);
  EXPECT_TRUE((*entries)[0].is_directory);
  EXPECT_FALSE((*entries)[1].is_directory);
  EXPECT_EQ((*entries)[1].unix_mode(), 0100600);
  EXPECT_EQ((*entries)[1].method, 8);
  EXPECT_EQ((*entries)[1].crc32, ziptest::crc32_of("pixels"));
  // The directory entry has no data, so the second local header starts right where the first one
  // ends.
  EXPECT_EQ((*entries)[1].local_header_offset, ziptest::local_header(dir_entry).size());
}

TEST(ZipListing, MaximalCommentAndPrependedStub) {
  // 65535 is the largest length that the 16-bit comment field can hold. It puts the start of the
  // 22-byte end record 65557 bytes before the end, the farthest a reader has to search back.
  auto zip = ziptest::build_zip({ziptest::stored("a.txt", "alpha")}, false, std::string(65535, 'c'));
  // A self-extractor stub in front shifts every offset.
  std::string shifted = std::string(1000, '\x90') + zip;
  // In the shifted copy each stored offset is 1000 too small, so the reader has to work out the
  // shift and add it both for the directory and for the entry's local header.
  for (const std::string* z : {&zip, &shifted}) {
    auto archive = Archive::open_memory(bytes_of(*z));
    ASSERT_TRUE(archive) << archive.error().message();
    EXPECT_EQ(archive->comment().size(), 65535u);
    auto entries = archive->entries();
    ASSERT_TRUE(entries) << entries.error().message();
    auto got = read_entry(*archive, (*entries)[0]);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, "alpha");
  }
}

TEST(ZipListing, EntryCountKnownBeforeListingAndLimited) {
  std::vector<ziptest::RawEntry> many;
  for (int i = 0; i < 11; ++i) many.push_back(ziptest::stored(fmt::format("f{}", i), "x"));
  auto zip = ziptest::build_zip(many);
  ziparchive::Limits limits;
  limits.max_entries = 10;
  auto archive = Archive::open_memory(bytes_of(zip), limits);
  ASSERT_TRUE(archive);
  // Opening succeeds although 11 is above the limit of 10, so a caller can still report the count;
  // the limit takes effect in entries().
  EXPECT_EQ(archive->entry_count(), 11u);
  auto entries = archive->entries();
  ASSERT_FALSE(entries);
  EXPECT_EQ(entries.error().kind(), ErrorKind::LimitExceeded);
}

TEST(ZipListing, OpenThroughFileDescriptor) {
  TempDir dir;
  auto zip = ziptest::build_zip({ziptest::deflated("a.txt", repetitive_bytes(100000))});
  write_file(dir.path() / "a.zip", zip);
  int fd = ::open((dir.path() / "a.zip").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  {
    // The inner block destroys the archive before the descriptor is closed below. The test closes
    // the descriptor itself, so it remains the owner after open_fd.
    auto archive = Archive::open_fd(fd);
    ASSERT_TRUE(archive);
    auto entries = archive->entries();
    ASSERT_TRUE(entries);
    auto got = read_entry(*archive, (*entries)[0]);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, repetitive_bytes(100000));
  }
  ::close(fd);
  auto missing = Archive::open(dir.path() / "missing.zip");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::Io);
}

// ---------------------------------------------------------------------------------------------
// ZIP64

TEST(ZipZip64, MoreThan65535Entries) {
  std::vector<ziptest::RawEntry> many;
  many.reserve(70000);
  for (int i = 0; i < 70000; ++i) many.push_back(ziptest::stored(fmt::format("e{}", i), ""));
  // Only the last entry has data. Reading it back shows that offsets are still right after 69999
  // other headers.
  many.back() = ziptest::stored("last.txt", "the end");
  auto zip = ziptest::build_zip(many);
  auto archive = Archive::open_memory(bytes_of(zip));
  ASSERT_TRUE(archive) << archive.error().message();
  // The classic end record has 16 bits for the count, where 70000 would wrap to 4464; the true
  // number has to come from the ZIP64 record.
  EXPECT_EQ(archive->entry_count(), 70000u);
  auto entries = archive->entries();
  ASSERT_TRUE(entries) << entries.error().message();
  ASSERT_EQ(entries->size(), 70000u);
  EXPECT_EQ((*entries)[65536].name, "e65536");
  auto got = read_entry(*archive, entries->back());
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "the end");
}

// An entry larger than 4 GiB followed by one whose header lies past 4 GiB, written as a
// sparse file: the big entry's data is a hole.
TEST(ZipZip64, EntryOver4GiBInSparseFile) {
  TempDir dir;
  const fs::path path = dir.path() / "big.zip";
  // 4294967396 bytes. Its low 32 bits are just 100, so a size cut to 32 bits anywhere would show
  // up as a plainly wrong value.
  const std::uint64_t big = (4ull << 30) + 100;
  ziptest::RawEntry e1;
  e1.name = "big.bin";
  e1.usize = big;
  // e1.data stays empty, so without the override csize() would declare 0 bytes.
  e1.csize_override = big;
  e1.zip64 = true;
  e1.crc = 0;  // not checked here: the test reads a prefix only
  ziptest::RawEntry e2 = ziptest::stored("after.txt", "hello after the hole");
  e2.zip64 = true;

  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  // Writes at absolute offsets, so the range between the first header and the second is never
  // written and stays a hole that reads as zeros. ASSERT_EQ needs a function returning void and on
  // failure leaves only this lambda.
  auto put = [&](std::uint64_t off, const std::string& s) {
    ASSERT_EQ(::pwrite(fd, s.data(), s.size(), static_cast<off_t>(off)), static_cast<ssize_t>(s.size()));
  };
  std::string h1 = ziptest::local_header(e1);
  put(0, h1);
  // The second local header starts where the declared data of the first entry ends. The same value
  // goes into the central directory, and the listing is compared with it.
  const std::uint64_t off2 = h1.size() + big;
  std::string h2 = ziptest::local_header(e2) + e2.data;
  put(off2, h2);
  const std::uint64_t cd = off2 + h2.size();
  std::string dirs = ziptest::central_header(e1, 0) + ziptest::central_header(e2, off2);
  // The directory also starts beyond 4 GiB, so its offset needs the ZIP64 end record, which the
  // last argument asks for.
  put(cd, dirs + ziptest::end_records(2, cd, dirs.size(), true));
  ::close(fd);

  auto archive = Archive::open(path);
  ASSERT_TRUE(archive) << archive.error().message();
  auto entries = archive->entries();
  ASSERT_TRUE(entries) << entries.error().message();
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[0].uncompressed_size, big);
  EXPECT_EQ((*entries)[0].compressed_size, big);
  EXPECT_EQ((*entries)[1].local_header_offset, off2);
  EXPECT_GT((*entries)[1].local_header_offset, 0xFFFFFFFFull);
  auto got = read_entry(*archive, (*entries)[1]);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "hello after the hole");
  auto reader = archive->open_entry((*entries)[0]);
  ASSERT_TRUE(reader) << reader.error().message();
  // One read of 1 MiB is enough to show that the large entry opens and yields the hole's zeros;
  // going through all 4 GiB would make the test slow.
  std::vector<std::byte> buf(1 << 20);
  auto n = reader->read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, buf.size());
  EXPECT_EQ(buf[12345], std::byte{0});
}

TEST(ZipZip64, MissingExtendedFieldIsCorrupt) {
  auto e = ziptest::stored("a.txt", "abc");
  e.zip64 = true;
  auto zip = ziptest::build_zip({e});
  // Rename the ZIP64 record's id in the central header so that the sizes cannot be found.
  auto pos = zip.find(std::string("\x01\x00\x18\x00", 4), zip.rfind("PK\x01\x02"));
  ASSERT_NE(pos, std::string::npos);
  // The bytes found are id 0x0001 and length 0x0018, that is 24 bytes for three 8-byte values. The
  // search starts at the central header, so the local copy stays as it is. Only the id changes, to
  // 0x0002, and the extra field can still be walked.
  zip[pos] = '\x02';
  auto archive = Archive::open_memory(bytes_of(zip));
  // Opening reads no entry headers closely enough to notice, so the damage shows only in
  // entries().
  ASSERT_TRUE(archive);
  auto entries = archive->entries();
  ASSERT_FALSE(entries);
  EXPECT_EQ(entries.error().kind(), ErrorKind::Corrupt);
}

// ---------------------------------------------------------------------------------------------
// Errors

TEST(ZipErrors, EncryptedEntriesAreRefused) {
  TempDir dir;
  write_file(dir.path() / "secret.txt", "the secret text");
  std::vector<std::pair<std::string, std::vector<std::string>>> tools;
  if (have("zip")) tools.push_back({"zipcrypto.zip", {"zip", "-q", "-P", "pw", "zipcrypto.zip", "secret.txt"}});
  if (have("7z"))
    tools.push_back({"aes.zip", {"7z", "a", "-bd", "-tzip", "-ppw", "-mem=AES256", "aes.zip", "secret.txt"}});
  // Unlike the other archiver tests this one fails, rather than skips, when neither tool is there,
  // since the loop below would then check nothing.
  ASSERT_FALSE(tools.empty());
  for (const auto& [name, argv] : tools) {
    ASSERT_EQ(run(argv, dir.path()), 0) << name;
    auto archive = Archive::open(dir.path() / name);
    ASSERT_TRUE(archive);
    auto entries = archive->entries();
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->size(), 1u);
    EXPECT_TRUE((*entries)[0].encrypted) << name;
    auto r = archive->open_entry((*entries)[0]);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().kind(), ErrorKind::Encrypted);
    // AES entries carry the special method number 99, so the encryption test has to come before
    // the method test; otherwise this would be reported as an unsupported method.
    EXPECT_EQ(r.error().message(), "entry secret.txt is encrypted");
  }
}

TEST(ZipErrors, UnsupportedMethod) {
  auto e = ziptest::stored("old.txt", "imploded");
  // Changes only the declared method. The listing still accepts the entry, so an archive with one
  // unreadable method can be browsed, and the refusal comes from open_entry.
  e.method = 6;
  auto zip = ziptest::build_zip({e});
  auto archive = Archive::open_memory(bytes_of(zip));
  ASSERT_TRUE(archive);
  auto entries = archive->entries();
  ASSERT_TRUE(entries);
  auto r = archive->open_entry((*entries)[0]);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::UnsupportedMethod);
  EXPECT_EQ(r.error().message(), "unsupported compression method 6");
}

TEST(ZipErrors, NotAZipAndBadSignatures) {
  auto not_zip = Archive::open_memory(bytes_of(std::string(5000, 'x')));
  ASSERT_FALSE(not_zip);
  EXPECT_EQ(not_zip.error().kind(), ErrorKind::BadSignature);
  auto tiny = Archive::open_memory(bytes_of("PK"));
  ASSERT_FALSE(tiny);
  EXPECT_EQ(tiny.error().kind(), ErrorKind::BadSignature);

  auto zip = ziptest::build_zip({ziptest::stored("a.txt", "abc"), ziptest::stored("b.txt", "def")});
  std::string bad_local = zip;
  // Byte 0 is the P of the first local header. Opening and listing do not look at local headers,
  // so the damage is found only when that entry is opened.
  bad_local[0] = 'Q';
  auto a = Archive::open_memory(bytes_of(bad_local));
  ASSERT_TRUE(a);
  auto entries = a->entries();
  ASSERT_TRUE(entries);
  auto r = a->open_entry((*entries)[0]);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::BadSignature);
  EXPECT_EQ(r.error().message(), "bad local header signature for a.txt");

  std::string bad_central = zip;
  // The last central header belongs to b.txt, and offset 3 is the final byte of its four-byte
  // signature. One bad header makes the whole listing fail, not just its own entry.
  bad_central[bad_central.rfind("PK\x01\x02") + 3] = '\x09';
  auto b = Archive::open_memory(bytes_of(bad_central));
  ASSERT_TRUE(b);
  auto listing = b->entries();
  ASSERT_FALSE(listing);
  EXPECT_EQ(listing.error().kind(), ErrorKind::BadSignature);
}

TEST(ZipErrors, TruncatedArchives) {
  auto zip = ziptest::build_zip({ziptest::deflated("a.txt", random_bytes(50000, 9))});
  // Cut inside the central directory: the end record is gone.
  auto cut = Archive::open_memory(bytes_of(zip.substr(0, zip.size() - 30)));
  // The end record without a comment is 22 bytes, so removing 30 also takes the last 8 bytes of
  // the directory.
  ASSERT_FALSE(cut);

  // An end record pointing past the file start (the front of the file is missing).
  auto front_cut = Archive::open_memory(bytes_of(zip.substr(40000)));
  if (front_cut) {
    auto entries = front_cut->entries();
    if (entries) {
      auto r = front_cut->open_entry((*entries)[0]);
      ASSERT_FALSE(r);
    }
  }

  // A declared compressed size reaching past the end of the file.
  auto e = ziptest::stored("a.txt", "abc");
  // Both declared sizes become 1 MiB while only 3 bytes are stored. They still agree with each
  // other, so what is left to detect is that the data would run past the end of the archive.
  e.csize_override = 1u << 20;
  e.usize = 1u << 20;
  auto long_zip = ziptest::build_zip({e});
  auto archive = Archive::open_memory(bytes_of(long_zip));
  ASSERT_TRUE(archive);
  auto entries = archive->entries();
  ASSERT_TRUE(entries);
  auto r = archive->open_entry((*entries)[0]);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Truncated);

  // Compressed data cut short while the headers agree with the shorter length.
  const std::string plain = random_bytes(50000, 10);
  auto d = ziptest::deflated("d.bin", plain);
  // Cutting after the builder has run leaves usize and the CRC of the full data in place, while
  // csize() follows the shorter data. The headers are thus consistent and only the compressed
  // stream ends too early.
  d.data.resize(d.data.size() / 2);
  auto x = ziptest::xz("x.bin", plain);
  x.data.resize(x.data.size() / 2);
  auto z = ziptest::zstd("z.bin", plain);
  z.data.resize(z.data.size() / 2);
  auto short_zip = ziptest::build_zip({d, x, z});
  auto sa = Archive::open_memory(bytes_of(short_zip));
  ASSERT_TRUE(sa);
  auto se = sa->entries();
  ASSERT_TRUE(se);
  for (const auto& entry : *se) {
    auto got = read_entry(*sa, entry);
    ASSERT_FALSE(got) << entry.name;
    EXPECT_EQ(got.error().kind(), ErrorKind::Truncated) << entry.name << ": " << got.error().message();
  }
}

TEST(ZipErrors, CrcMismatch) {
  auto e = ziptest::deflated("a.txt", repetitive_bytes(10000));
  // The two entries flip the lowest and the highest bit of the CRC, so a comparison that ignored
  // part of the 32 bits would fail one of them.
  e.crc ^= 1;
  auto s = ziptest::stored("b.txt", "stored text");
  s.crc ^= 0x80000000u;
  auto zip = ziptest::build_zip({e, s});
  auto archive = Archive::open_memory(bytes_of(zip));
  ASSERT_TRUE(archive);
  auto entries = archive->entries();
  ASSERT_TRUE(entries);
  for (const auto& entry : *entries) {
    // The checksum is known only after the last byte, so the entry opens normally and the error
    // comes from a read.
    auto got = read_entry(*archive, entry);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), ErrorKind::CrcMismatch);
    EXPECT_EQ(got.error().message(), "CRC-32 mismatch in " + entry.name);
  }
}

// Data that decompresses past the declared size is refused, and no byte beyond the declared
// size is ever handed out.
TEST(ZipErrors, DataLongerThanDeclaredIsRefused) {
  const std::string plain = repetitive_bytes(100000);
  std::vector<ziptest::RawEntry> entries = {ziptest::stored("s", plain), ziptest::deflated("d", plain),
                                            ziptest::xz("x", plain), ziptest::zstd("z", plain),
                                            lzma_eos("l", plain)};
  for (auto& e : entries) e.usize = 60000;  // CRC stays that of the whole data
  auto zip = ziptest::build_zip(entries);
  auto archive = Archive::open_memory(bytes_of(zip));
  ASSERT_TRUE(archive);
  auto list = archive->entries();
  ASSERT_TRUE(list);
  for (const auto& e : *list) {
    auto r = archive->open_entry(e);
    ASSERT_TRUE(r);
    // 60000 is eight reads of 7000 bytes and 4000 more, so the declared end falls inside the ninth
    // read and not on its edge.
    std::vector<std::byte> buf(7000);
    std::uint64_t total = 0;
    std::optional<ziparchive::Error> err;
    // Reads by hand instead of through read_entry, because the number of bytes delivered before
    // the error has to be counted and the reader is used again afterwards.
    for (;;) {
      auto n = r->read(buf);
      if (!n) {
        err = n.error();
        break;
      }
      if (*n == 0) break;
      total += *n;
    }
    ASSERT_TRUE(err) << e.name;
    EXPECT_LE(total, 60000u) << e.name;
    if (e.method == ziparchive::method::lzma) {
      // The LZMA decoder is told the size and finds no end there.
      EXPECT_TRUE(err->kind() == ErrorKind::Corrupt || err->kind() == ErrorKind::CrcMismatch) << err->message();
    } else {
      EXPECT_EQ(err->kind(), ErrorKind::SizeMismatch) << e.name << ": " << err->message();
      EXPECT_EQ(err->message(), "entry " + e.name + " is longer than its declared size of 60000 bytes");
    }
    // The error sticks.
    auto again = r->read(buf);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind(), err->kind());
  }
}

TEST(ZipErrors, DataShorterThanDeclared) {
  const std::string plain = repetitive_bytes(50000);
  std::vector<ziptest::RawEntry> entries = {ziptest::deflated("d", plain), ziptest::zstd("z", plain)};
  // One byte more than the data really has. The streams themselves are whole and end properly, so
  // the fault can be seen only by comparing the total with the declared size.
  for (auto& e : entries) e.usize = 50001;
  auto zip = ziptest::build_zip(entries);
  auto archive = Archive::open_memory(bytes_of(zip));
  ASSERT_TRUE(archive);
  auto list = archive->entries();
  ASSERT_TRUE(list);
  for (const auto& e : *list) {
    auto got = read_entry(*archive, e);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), ErrorKind::SizeMismatch) << got.error().message();
  }
}

TEST(ZipErrors, CorruptCompressedData) {
  const std::string plain = repetitive_bytes(80000);
  std::vector<ziptest::RawEntry> entries = {ziptest::deflated("d", plain), ziptest::xz("x", plain),
                                            ziptest::zstd("z", plain)};
  // Changes one byte in 97 from offset 10 on, which leaves the magic numbers of XZ (6 bytes) and
  // Zstandard (4 bytes) intact so that the decoders get started. XOR with a value other than zero
  // changes each byte it touches.
  for (auto& e : entries)
    for (std::size_t i = 10; i < e.data.size(); i += 97) e.data[i] = static_cast<char>(e.data[i] ^ 0x5A);
  // A deflate stream starting with the reserved block type 3.
  auto bad_block = ziptest::stored("b", "x");
  // Method 9 sends the data to the Deflate64 decoder. The first byte, 0x07, is 111 in binary: the
  // lowest bit marks the final block and the next two give block type 3.
  bad_block.method = 9;
  bad_block.data = "\x07\x00\x00\x00";
  bad_block.usize = 10;
  entries.push_back(bad_block);
  auto zip = ziptest::build_zip(entries);
  auto archive = Archive::open_memory(bytes_of(zip));
  ASSERT_TRUE(archive);
  auto list = archive->entries();
  ASSERT_TRUE(list);
  for (const auto& e : *list) {
    auto got = read_entry(*archive, e);
    ASSERT_FALSE(got) << e.name;
    auto k = got.error().kind();
    // Which kind appears depends on where the decoder trips: over invalid data, over the end of
    // the input, or not until the checksum.
    EXPECT_TRUE(k == ErrorKind::Corrupt || k == ErrorKind::CrcMismatch || k == ErrorKind::Truncated)
        << e.name << ": " << got.error().message();
  }
  // Index 3 is the bad block, which was pushed after the three damaged entries.
  auto got = read_entry(*archive, (*list)[3]);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "corrupt data in b: invalid block type");
}

TEST(ZipErrors, LocalHeaderDisagreeingWithDirectory) {
  auto e = ziptest::stored("a.txt", "abcdef");
  auto zip = ziptest::build_zip({e});
  // The local header's compressed size (offset 18) says 4 where the directory says 6.
  zip[18] = '\x04';
  auto archive = Archive::open_memory(bytes_of(zip));
  ASSERT_TRUE(archive);
  auto list = archive->entries();
  ASSERT_TRUE(list);
  // Opening the entry is the first step that reads the local header, so the disagreement cannot be
  // found earlier.
  auto r = archive->open_entry((*list)[0]);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Corrupt);
  EXPECT_EQ(r.error().message(), "corrupt archive: local header of a.txt disagrees with the central directory");
  // With a data descriptor announced, zero sizes in the local header are normal.
  auto d = ziptest::deflated("d.txt", "described later");
  d.flags |= 0x0008;
  std::string with_descriptor = ziptest::build_zip({d});
  // Clears the compressed size at offset 18 and the uncompressed size at offset 22, four bytes
  // each. With flag bit 3 set the reader has to take both from the central directory.
  std::fill_n(with_descriptor.begin() + 18, 8, '\0');
  auto b = Archive::open_memory(bytes_of(with_descriptor));
  ASSERT_TRUE(b);
  auto bl = b->entries();
  ASSERT_TRUE(bl);
  auto got = read_entry(*b, (*bl)[0]);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "described later");
}

TEST(ZipErrors, ImpossibleEntryCountIsCorrupt) {
  auto zip = ziptest::build_zip({ziptest::stored("a.txt", "abc")});
  // Claim 5000 entries in a 55-byte central directory.
  auto eocd = zip.rfind("PK\x05\x06");
  // Offsets 8 and 10 of the end record hold the entries on this disk and in total. The bytes 0x88
  // 0x13 are 0x1388, or 5000, in little-endian order. A central header takes at least 46 bytes, so
  // 5000 of them would need 230000.
  zip[eocd + 8] = zip[eocd + 10] = '\x88';
  zip[eocd + 9] = zip[eocd + 11] = '\x13';
  auto archive = Archive::open_memory(bytes_of(zip));
  // This is refused on opening, before a caller could reserve memory for the claimed count.
  ASSERT_FALSE(archive);
  EXPECT_EQ(archive.error().kind(), ErrorKind::Corrupt);
}

TEST(ZipErrors, PpmdModelMemoryIsCapped) {
  auto e = ziptest::stored("p.txt", "");
  e.method = ziparchive::method::ppmd;
  e.usize = 100;
  // Order 8, 256 MiB, restart.
  e.data = std::string("\xf7\x0f", 2) + std::string(16, '\0');
  // Read as little-endian, the header is 0x0FF7: the low four bits give order 7 + 1 = 8, the next
  // eight 255 + 1 = 256 MiB, and the top four method 0.
  auto zip = ziptest::build_zip({e});
  ziparchive::Limits limits;
  limits.max_ppmd_memory = 16u << 20;
  auto archive = Archive::open_memory(bytes_of(zip), limits);
  ASSERT_TRUE(archive);
  auto list = archive->entries();
  ASSERT_TRUE(list);
  // The refusal must come from open_entry, before the model's memory is allocated, and not from a
  // later read.
  auto r = archive->open_entry((*list)[0]);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::LimitExceeded);
  EXPECT_EQ(r.error().message(), "entry p.txt: PPMd model of 256 MiB exceeds the limit");
}

// Decoder memory that the data asks for is bounded by the limits.
TEST(ZipErrors, DecoderWindowsAreCapped) {
  const std::string plain = repetitive_bytes(5000);
  // A Zstandard frame announcing a 256 MiB window (no content size to shrink it).
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  // The window is given as a power of two: 2^28 bytes is 256 MiB.
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog, 28);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 0);
  std::string frame(ZSTD_compressBound(plain.size()) + 64, '\0');
  // Fed in two calls, so that the encoder cannot shrink the window to the input's size.
  ZSTD_outBuffer out{frame.data(), frame.size(), 0};
  ZSTD_inBuffer first{plain.data(), 100, 0};
  ASSERT_FALSE(ZSTD_isError(ZSTD_compressStream2(cctx, &out, &first, ZSTD_e_continue)));
  ZSTD_inBuffer rest{plain.data() + 100, plain.size() - 100, 0};
  // Starts at 1 so that the loop runs at least once. ZSTD_compressStream2 returns how much is
  // still to be flushed, and with ZSTD_e_end a 0 means the frame is complete.
  std::size_t left = 1;
  while (left != 0) {
    left = ZSTD_compressStream2(cctx, &out, &rest, ZSTD_e_end);
    ASSERT_FALSE(ZSTD_isError(left));
  }
  ZSTD_freeCCtx(cctx);
  frame.resize(out.pos);
  // stored() supplies the CRC and size of the plain data; method and data are then replaced by the
  // hand-made frame.
  auto z = ziptest::stored("z", plain);
  z.method = ziparchive::method::zstd;
  z.data = frame;
  auto l = lzma_eos("l", plain);  // 1 MiB dictionary
  auto zip = ziptest::build_zip({z, l});

  ziparchive::Limits small;
  // Lowers only the LZMA limit, to 64 KiB against a 1 MiB dictionary. The Zstandard entry has to
  // fail on the default window limit, so this test depends on that default being below 28.
  small.max_lzma_memory = 64 * 1024;
  auto archive = Archive::open_memory(bytes_of(zip), small);
  ASSERT_TRUE(archive);
  auto list = archive->entries();
  ASSERT_TRUE(list);
  // Goes through read_entry, so the Zstandard refusal may come on opening or on the first read.
  // For LZMA below it has to come on opening.
  auto zr = read_entry(*archive, (*list)[0]);
  ASSERT_FALSE(zr);
  EXPECT_EQ(zr.error().kind(), ErrorKind::LimitExceeded) << zr.error().message();
  auto lr = archive->open_entry((*list)[1]);
  ASSERT_FALSE(lr);
  EXPECT_EQ(lr.error().kind(), ErrorKind::LimitExceeded) << lr.error().message();

  ziparchive::Limits roomy;
  // Raises the window limit to exactly the frame's 28, which shows that the limit is inclusive.
  // LZMA is back at its default, and both entries must now decode in full.
  roomy.max_zstd_window_log = 28;
  auto ok = Archive::open_memory(bytes_of(zip), roomy);
  ASSERT_TRUE(ok);
  auto ok_list = ok->entries();
  ASSERT_TRUE(ok_list);
  for (const auto& e : *ok_list) {
    auto got = read_entry(*ok, e);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, plain);
  }
}

TEST(ZipErrors, DamagedPpmdAndDeflate64StreamsFailCleanly) {
  if (!have("7z")) GTEST_SKIP();
  TempDir dir;
  const std::string data = word_text(300000, 8);
  write_file(dir.path() / "w.txt", data);
  for (const char* m : {"-mm=PPMd", "-mm=Deflate64"}) {
    // 7z "a" adds to an archive that already exists, so the one from the previous method has to go
    // first.
    fs::remove(dir.path() / "o.zip");
    ASSERT_EQ(run({"7z", "a", "-bd", "-tzip", m, "o.zip", "w.txt"}, dir.path()), 0);
    std::string zip = read_file(dir.path() / "o.zip");
    // Twenty fixed seeds for each method give forty damaged archives, the same on each run.
    for (std::uint32_t seed = 0; seed < 20; ++seed) {
      std::string damaged = zip;
      std::mt19937 rng(seed);
      // Damage the compressed data only (after the 39-byte local header, before the directory).
      const std::size_t end = damaged.rfind("PK\x01\x02");
      // Positions run from 45 to end - 6. XOR with 1 to 255 changes the byte at each step, though
      // hitting the same place twice can undo a change.
      for (int k = 0; k < 3; ++k) damaged[45 + rng() % (end - 50)] ^= static_cast<char>(1 + rng() % 255);
      auto archive = Archive::open_memory(bytes_of(damaged));
      ASSERT_TRUE(archive);
      auto list = archive->entries();
      ASSERT_TRUE(list);
      auto got = read_entry(*archive, (*list)[0], 65536);
      if (got) {
        EXPECT_TRUE(*got == data);  // damage that changed nothing decodable
      } else {
        auto k = got.error().kind();
        EXPECT_TRUE(k == ErrorKind::Corrupt || k == ErrorKind::CrcMismatch || k == ErrorKind::SizeMismatch ||
                    k == ErrorKind::Truncated)
            << got.error().message();
      }
    }
  }
}

TEST(ZipReader, ReadToEndAndOutlivingTheArchive) {
  const std::string plain = repetitive_bytes(300000);
  auto zip = ziptest::build_zip({ziptest::zstd("a", plain)});
  // Declared outside the block so that it outlives both the archive and the list of entries. The
  // bytes in zip stay alive, as the archive was opened on them.
  std::optional<ziparchive::EntryReader> reader;
  {
    auto archive = Archive::open_memory(bytes_of(zip));
    ASSERT_TRUE(archive);
    auto list = archive->entries();
    ASSERT_TRUE(list);
    auto r = archive->open_entry((*list)[0]);
    ASSERT_TRUE(r);
    reader.emplace(std::move(*r));
  }
  std::vector<std::byte> out;
  ASSERT_TRUE(reader->read_to_end(out, 1000));
  ASSERT_EQ(out.size(), plain.size());
  // The sizes were compared with ASSERT_EQ first, so memcmp cannot run past the shorter buffer.
  EXPECT_EQ(std::memcmp(out.data(), plain.data(), plain.size()), 0);
  EXPECT_EQ(reader->bytes_read(), plain.size());
  EXPECT_EQ(reader->entry().name, "a");
  // Reading again after the end gives 0 bytes once more and not an error, so a loop that asks once
  // too often does no harm.
  auto n = reader->read(std::span<std::byte>(out.data(), 10));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
}

}  // namespace
