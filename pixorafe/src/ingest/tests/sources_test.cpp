/*
 * Tests how pictures are gathered from a folder, a single file or a zip archive, and how each is
 * paired with the JSON sidecar that holds its time stamp. Most tests build a fixture in a TempDir,
 * pass its path to collect_candidates, look candidates up with by_suffix and compare their time
 * stamps through ts. Some then hand a candidate to CandidateLoader to check that the bytes come
 * back unchanged. Fixtures come from hand-built zip entries, where sizes, flags and checksums can
 * be set at will, or from the zip, 7z and bsdtar programs, which have to be installed. The last
 * tests measure peak memory and fork child processes to keep that measurement apart from building
 * the fixture.
 */
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>

#include "pixorafe/ingest/hash.hpp"
#include "pixorafe/ingest/sources.hpp"
#include "test_support.hpp"

namespace {

using namespace pixorafe::ingest;
using ingest_test::Bytes;
using ingest_test::TempDir;

// Copies just the characters of the view, with no terminating zero, so the entry sizes that the
// byte cap test adds up equal the text lengths.
Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Keeps the order of the candidates, which lets a test check the sequence of the collection as
// well as its contents.
std::vector<std::string> paths_of(const std::vector<ImportCandidate>& cs) {
    std::vector<std::string> out;
    for (const auto& c : cs) out.push_back(c.path);
    return out;
}

// Returns the first match in collection order, so the suffix has to be long enough to pick out one
// picture: "IMG_0001.jpg" alone would fit both "t/IMG_0001.jpg" and "other/IMG_0001.jpg". The
// pointer leads into the caller's vector and is good only while that vector lives unchanged.
const ImportCandidate* by_suffix(const std::vector<ImportCandidate>& cs, std::string_view suffix) {
    for (const auto& c : cs)
        if (std::string_view(c.path).ends_with(suffix)) return &c;
    return nullptr;
}

// Folds three cases into nullopt: no candidate, no sidecar, and a sidecar without a
// photoTakenTime. A test that expects nullopt therefore needs its own check that the picture was
// found at all, such as the ASSERT_NE on the pointer or the check on the number of candidates.
std::optional<std::string> ts(const ImportCandidate* c) {
    if (!c || !c->sidecar || !c->sidecar->photoTakenTime) return std::nullopt;
    return c->sidecar->photoTakenTime->timestamp;
}

// The time stamp is written as a JSON string, in quotes, which is the form that pairs. The
// broken.jpg fixture further down writes it as a bare number to get a sidecar that yields no time.
std::string sidecar_json(const char* timestamp) {
    return std::string(R"({"photoTakenTime":{"timestamp":")") + timestamp + R"("},"geoData":{"latitude":1,"longitude":2}})";
}

TEST(Names, ExtensionsAndImagePaths) {
    // The last extension alone decides, in any letter case, so "a.jpg.json" is no picture. A dot
    // that opens the name starts no extension, which rules out ".jpg", while in "..jpg" the second
    // dot does count. A trailing slash is ignored, so "dir.jpg/" passes by its name, and a caller
    // can't take a true result as proof of a file.
    struct Case {
        const char* name;
        bool image;
    } cases[] = {{"a.jpg", true},      {"A.JPG", true},     {"x/y.JpEg", true}, {"p.png", true},   {"p.avif", true},
                 {"p.heic", true},     {"p.HEIF", true},    {".jpg", false},    {"jpg", false},    {"a.jpg.json", false},
                 {"a.gif", false},     {"dir.jpg/", true},  {"..jpg", true},    {"a.mp4", false}};
    for (const auto& c : cases) EXPECT_EQ(is_image_path(std::string_view(c.name)), c.image) << c.name;
    EXPECT_EQ(extension_of("archive.tar.gz"), "gz");
    EXPECT_EQ(extension_of(".profile"), std::nullopt);
    EXPECT_EQ(extension_of(".."), std::nullopt);
}

TEST(Names, SidecarKeys) {
    using V = std::vector<std::string>;
    // The first key is the file name without its folder and without a final ".json"; the second is
    // the first key less its last extension. A picture and a sidecar belong together when they
    // share a key, so "IMG_0001.jpg" and "IMG_0001.jpg.json" meet on both of theirs.
    EXPECT_EQ(sidecar_keys("IMG_0001.jpg"), (V{"IMG_0001.jpg", "IMG_0001"}));
    EXPECT_EQ(sidecar_keys("dir/IMG_0001.jpg.json"), (V{"IMG_0001.jpg", "IMG_0001"}));
    EXPECT_EQ(sidecar_keys("IMG_0001.json"), (V{"IMG_0001", "IMG_0001"}));
    // Here the first key still carries the long suffix and matches no picture. The second key,
    // "IMG_0001.jpg", is the one that meets the picture's first key.
    EXPECT_EQ(sidecar_keys("IMG_0001.jpg.supplemental-metadata.json"),
              (V{"IMG_0001.jpg.supplemental-metadata", "IMG_0001.jpg"}));
    // Only a lower-case ".json" is cut off. With ".JSON" the whole name stays as the first key,
    // and the picture's name turns up as the second key because the stem drops the last extension.
    EXPECT_EQ(sidecar_keys("IMG.jpg.JSON"), (V{"IMG.jpg.JSON", "IMG.jpg"}));
    // Cutting ".json" leaves an empty name, which gives one empty key and no stem. Names such as
    // ".hidden" and ".." have no extension to drop, so both of their keys are the same.
    EXPECT_EQ(sidecar_keys(".json"), (V{""}));
    EXPECT_EQ(sidecar_keys(".hidden"), (V{".hidden", ".hidden"}));
    EXPECT_EQ(sidecar_keys(".."), (V{"..", ".."}));
}

TEST(Walk, NestedFoldersLinksAndPipes) {
    TempDir dir;
    auto root = dir / "root";
    ingest_test::write_text(root / "a.jpg", "a");
    ingest_test::write_text(root / "sub" / "b.png", "b");
    ingest_test::write_text(root / "sub" / "deeper" / "c.txt", "c");
    // This folder lies beside root, not in it, so d.jpg can only be reached through the directory
    // link created next.
    ingest_test::write_text(dir / "outside" / "d.jpg", "d");
    std::filesystem::create_directory_symlink(dir / "outside", root / "link-to-dir");
    std::filesystem::create_symlink(root / "a.jpg", root / "link.jpg");
    // The link points back at its own ancestor. A walk that followed it would go round in
    // sub/loop/sub/loop and list the same files again.
    std::filesystem::create_symlink(root, root / "sub" / "loop");
    // The pipe carries a picture's name so that the extension can't be what keeps it out. Opening
    // a pipe for reading normally waits for a writer, and none exists here, so a collection that
    // opened it would hang.
    ASSERT_EQ(mkfifo((root / "pipe.jpg").c_str(), 0600), 0);

    std::vector<std::filesystem::path> files;
    ASSERT_TRUE(walk_folder(root, files));
    std::vector<std::string> names;
    for (const auto& f : files) names.push_back(std::filesystem::relative(f, root).string());
    // Sorted because the test makes no demand on the order in which walk_folder reports files.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a.jpg", "sub/b.png", "sub/deeper/c.txt"}));

    // Collection over the same folder neither blocks on the pipe nor follows the links.
    auto cs = collect_candidates(root, ImportLimits{});
    ASSERT_TRUE(cs) << cs.error().message();
    // The walk lists three files, but c.txt is not a picture, which leaves a.jpg and sub/b.png.
    EXPECT_EQ(cs->size(), 2u);
}

// A listed picture replaced by a link after the walk: reading it fails, the link's target is
// never read. A picture named on its own may be a link.
TEST(Walk, ALinkPutInAListedPicturesPlaceIsNotFollowed) {
    TempDir dir;
    auto root = dir / "root";
    ingest_test::write_text(root / "a.jpg", "listed");
    ingest_test::write_text(dir / "outside" / "secret.jpg", "secret");
    auto cs = collect_candidates(root, ImportLimits{});
    ASSERT_TRUE(cs);
    ASSERT_EQ(cs->size(), 1u);
    // The candidate was collected while a.jpg was a regular file and still holds that path.
    // Swapping the file now imitates a change between listing and reading, so the refusal has to
    // come at the moment of opening, in hash_file and in the loader alike.
    std::filesystem::remove(root / "a.jpg");
    std::filesystem::create_symlink(dir / "outside" / "secret.jpg", root / "a.jpg");
    const ImportCandidate& c = (*cs)[0];
    // The candidate's follow_links goes along with its path. The two belong together: the same
    // path is refused here and accepted at the end of the test, and the candidate's way of being
    // collected is what differs.
    auto h = hash::hash_file(c.file, c.follow_links);
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().kind(), ImportError::Kind::Io);
    CandidateLoader loader;
    auto loaded = loader.load(c);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().kind(), ImportError::Kind::Io);

    // Now the link itself is the path the caller names. The candidate made from it may follow
    // links, so the loader returns the target's content and hashing succeeds.
    auto one = collect_candidates(root / "a.jpg", ImportLimits{});
    ASSERT_TRUE(one);
    ASSERT_EQ(one->size(), 1u);
    auto read = loader.load((*one)[0]);
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(std::string(read->bytes.begin(), read->bytes.end()), "secret");
    EXPECT_TRUE(hash::hash_file((*one)[0].file, (*one)[0].follow_links));
}

TEST(Walk, MissingFolderIsAnIoError) {
    TempDir dir;
    auto cs = collect_candidates(dir / "nope", ImportLimits{});
    ASSERT_FALSE(cs);
    EXPECT_EQ(cs.error().message(), "io error on " + (dir / "nope").string() + ": No such file or directory");
}

TEST(FolderSidecars, PairingByKeysWithinTheFolder) {
    TempDir dir;
    auto root = dir / "t";
    ingest_test::write_text(root / "IMG_0001.jpg", "1");
    // This picture has no sidecar of its own name. Its keys are "IMG_0001.png" and "IMG_0001", and
    // IMG_0001.jpg.json offers "IMG_0001.jpg" and "IMG_0001", so the two meet on the stem and the
    // png also gets 100.
    ingest_test::write_text(root / "IMG_0001.png", "2");
    ingest_test::write_text(root / "IMG_0001.jpg.json", sidecar_json("100"));
    ingest_test::write_text(root / "IMG_0002.jpg", "3");
    ingest_test::write_text(root / "IMG_0002.jpg.supplemental-metadata.json", sidecar_json("200"));
    ingest_test::write_text(root / "IMG.jpg", "4");
    ingest_test::write_text(root / "UP.JPG", "7");
    ingest_test::write_text(root / "IMG.jpg.JSON", sidecar_json("300"));
    ingest_test::write_text(root / "broken.jpg", "5");
    // The JSON is well formed but the time stamp is a number where a string is expected. Within a
    // folder such a sidecar costs its picture the time stamp and nothing more; the collection
    // still succeeds.
    ingest_test::write_text(root / "broken.jpg.json", R"({"photoTakenTime":{"timestamp":5}})");
    // The same name in another folder never takes this folder's sidecar.
    ingest_test::write_text(root / "other" / "IMG_0001.jpg", "6");

    auto cs = collect_candidates(root, ImportLimits{});
    ASSERT_TRUE(cs) << cs.error().message();
    // Seven pictures: six directly in root and one in other. Sidecars are not candidates
    // themselves, so they don't add to the count.
    EXPECT_EQ(cs->size(), 7u);
    EXPECT_EQ(ts(by_suffix(*cs, "t/IMG_0001.jpg")), "100");
    EXPECT_EQ(ts(by_suffix(*cs, "t/IMG_0001.png")), "100");
    EXPECT_EQ(ts(by_suffix(*cs, "IMG_0002.jpg")), "200");
    EXPECT_EQ(ts(by_suffix(*cs, "IMG.jpg")), "300");  // through its stem key only
    EXPECT_NE(by_suffix(*cs, "UP.JPG"), nullptr);
    EXPECT_EQ(ts(by_suffix(*cs, "broken.jpg")), std::nullopt);
    const ImportCandidate* other = by_suffix(*cs, "other/IMG_0001.jpg");
    ASSERT_NE(other, nullptr);
    EXPECT_FALSE(other->sidecar);
    EXPECT_EQ(other->file_name, "IMG_0001.jpg");
    EXPECT_FALSE(other->is_archive_entry());
}

// Exports name the sidecar of a numbered duplicate "IMG(1).jpg" as "IMG.jpg(1).json" (or with the
// number after a cut-off suffix), and give an edited copy "IMG-edited.jpg" no sidecar of its own.
// Each picture pairs with the sidecar that describes it, on disk and in an archive alike, and a
// duplicate's sidecar never takes the original's place.
TEST(FolderSidecars, NumberedDuplicatesAndEditedCopiesPairWithTheirSidecars) {
    // Each row lists a picture, the sidecar written for it and the time it must end up with.
    // IMG_0004-edited.jpg has no sidecar and borrows 50 from IMG_0004.jpg, while
    // IMG_0005-edited.jpg has one of its own and must take 61, not the original's 60. In
    // photo(1).jpg.json the number belongs to the picture's name, so it is matched as it stands
    // and not moved.
    struct Case {
        const char* picture;
        const char* sidecar;  // nullptr: none of its own
        const char* timestamp;
        const char* expected;
    } cases[] = {
        {"IMG_0003.jpg", "IMG_0003.jpg.json", "10", "10"},
        {"IMG_0003(1).jpg", "IMG_0003.jpg(1).json", "11", "11"},
        {"IMG_0006.jpg", "IMG_0006.jpg.supplemental-metadata.json", "20", "20"},
        {"IMG_0006(2).jpg", "IMG_0006.jpg.supplemental-metadata(2).json", "22", "22"},
        {"IMG_0007(1).jpg", "IMG_0007.jpg.supplemental-metad(1).json", "31", "31"},
        {"IMG_0007.jpg", "IMG_0007.jpg.supplemental-metad.json", "30", "30"},
        {"photo(1).jpg", "photo(1).jpg.json", "40", "40"},
        {"IMG_0004-edited.jpg", nullptr, nullptr, "50"},
        {"IMG_0004.jpg", "IMG_0004.jpg.json", "50", "50"},
        {"IMG_0005.jpg", "IMG_0005.jpg.json", "60", "60"},
        {"IMG_0005-edited.jpg", "IMG_0005-edited.jpg.json", "61", "61"},
    };
    TempDir dir;
    auto root = dir / "Photos from 2019";
    std::vector<ingest_test::RawZipEntry> entries;
    // Counts up by one letter per picture, so no two pictures have the same content.
    char content = 'a';
    for (const auto& c : cases) {
        const std::string body(1, content++);
        ingest_test::write_text(root / c.picture, body);
        entries.push_back(ingest_test::zip_stored(std::string("Takeout/") + c.picture, text_bytes(body)));
        if (!c.sidecar) continue;
        ingest_test::write_text(root / c.sidecar, sidecar_json(c.timestamp));
        entries.push_back(ingest_test::zip_stored(std::string("Takeout/") + c.sidecar, text_bytes(sidecar_json(c.timestamp))));
    }
    // The archive is placed beside root and not inside it. Otherwise the folder run would open it
    // too and find each picture twice.
    auto archive = dir / "takeout-001.zip";
    ingest_test::write_file(archive, ingest_test::build_zip(entries));

    for (const auto& source : {root, archive}) {
        SCOPED_TRACE(source.string());
        auto cs = collect_candidates(source, ImportLimits{});
        ASSERT_TRUE(cs) << cs.error().message();
        ASSERT_EQ(cs->size(), std::size(cases));
        for (const auto& c : cases) {
            // The leading slash ties the match to a whole file name. It works for both sources,
            // since a folder path and an archive path both have a slash before the last name.
            const ImportCandidate* got = by_suffix(*cs, std::string("/") + c.picture);
            ASSERT_NE(got, nullptr) << c.picture;
            EXPECT_EQ(ts(got), std::optional<std::string>(c.expected)) << c.picture;
        }
    }
    // Imported alone, each picture takes the sidecar its folder pairs it with.
    for (const auto& c : cases) {
        auto alone = collect_candidates(root / c.picture, ImportLimits{});
        ASSERT_TRUE(alone && alone->size() == 1u) << c.picture;
        EXPECT_EQ(ts(&(*alone)[0]), std::optional<std::string>(c.expected)) << c.picture << " alone";
    }
}

// Folder names that are not valid text read the same once their bad bytes are replaced; they are
// still different folders, and a picture in one never takes the sidecar of the other.
TEST(FolderSidecars, FoldersDifferingOnlyInInvalidBytesStayApart) {
    // Neither byte can occur in valid UTF-8, so both folder names turn into the same text once the
    // bad bytes are replaced. Pairing by that text would merge the two folders and give the
    // sidecar to both pictures.
    const std::string bad_a = "\xff", bad_b = "\xfe";
    for (bool in_archive : {false, true}) {
        SCOPED_TRACE(in_archive ? "archive" : "folder");
        TempDir dir;
        std::filesystem::path source = dir / "t";
        if (in_archive) {
            auto flagged = [](ingest_test::RawZipEntry e) {
                e.flags |= 0x0800;  // names declared UTF-8
                return e;
            };
            source = dir / "t.zip";
            ingest_test::write_file(
                source, ingest_test::build_zip({flagged(ingest_test::zip_stored(bad_a + "/IMG.jpg.json", text_bytes(sidecar_json("1")))),
                                                flagged(ingest_test::zip_stored(bad_a + "/IMG.jpg", text_bytes("a"))),
                                                flagged(ingest_test::zip_stored(bad_b + "/IMG.jpg", text_bytes("b")))}));
        } else {
            ingest_test::write_text(source / bad_a / "IMG.jpg.json", sidecar_json("1"));
            ingest_test::write_text(source / bad_a / "IMG.jpg", "a");
            ingest_test::write_text(source / bad_b / "IMG.jpg", "b");
        }
        auto cs = collect_candidates(source, ImportLimits{});
        ASSERT_TRUE(cs) << cs.error().message();
        ASSERT_EQ(cs->size(), 2u);
        for (const auto& c : *cs) {
            // The printed path can't tell the two pictures apart, so the folder is recognised by
            // its unaltered bytes: the entry's raw name in an archive, the file system path on
            // disk.
            const bool own = in_archive ? c.archive_entry->entry.raw_name.starts_with(bad_a)
                                        : c.file.parent_path().filename() == bad_a;
            EXPECT_EQ(ts(&c), own ? std::optional<std::string>("1") : std::nullopt) << c.path;
        }
    }
}

TEST(SingleFile, PictureTextAndSidecarErrors) {
    TempDir dir;
    ingest_test::write_text(dir / "p.jpg", "x");
    // Sets access and modification time to a fixed past moment. Without this the file would carry
    // the time of the test run, and fallback_time could not be compared with a constant.
    struct timeval times[2] = {{1400000000, 0}, {1400000000, 0}};
    ASSERT_EQ(utimes((dir / "p.jpg").c_str(), times), 0);
    auto one = collect_candidates(dir / "p.jpg", ImportLimits{});
    ASSERT_TRUE(one);
    ASSERT_EQ(one->size(), 1u);
    EXPECT_EQ((*one)[0].path, (dir / "p.jpg").string());
    EXPECT_EQ((*one)[0].fallback_time, 1400000000);
    EXPECT_EQ((*one)[0].file_name, "p.jpg");

    // A file that is neither picture nor archive is no error when named alone; it gives a
    // successful, empty result.
    ingest_test::write_text(dir / "notes.txt", "x");
    auto none = collect_candidates(dir / "notes.txt", ImportLimits{});
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());

    // p.json pairs with p.jpg through the key "p". For a picture named on its own, this unparsable
    // sidecar makes the whole collection fail, unlike the oversized sidecars in an archive at the
    // end of these tests, which are passed over.
    ingest_test::write_text(dir / "p.json", "{");
    auto bad = collect_candidates(dir / "p.jpg", ImportLimits{});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), ImportError::Kind::Exif);
}

TEST(SingleFile, UnreadablePictureEndsTheCollection) {
    // Permission bits don't stop root from reading, so the chmod below would have no effect and
    // the expected error would never appear.
    if (geteuid() == 0) GTEST_SKIP() << "root reads every file";
    TempDir dir;
    ingest_test::write_text(dir / "a" / "p.jpg", "x");
    ::chmod((dir / "a" / "p.jpg").c_str(), 0);
    // Collecting a folder opens its pictures and doesn't merely list them, which is why the
    // missing permission shows up here. One unreadable picture fails the whole call instead of
    // being left out.
    auto r = collect_candidates(dir / "a", ImportLimits{});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "io error on " + (dir / "a" / "p.jpg").string() + ": Permission denied");
}

// ---------------------------------------------------------------- archives

struct ArchiverCase {
    const char* name;
    std::vector<std::string> argv;  // run in the source folder; "OUT" is replaced by the archive path
    // The compression method number that the picture's entry must carry in the archive. Checking
    // it proves that the program really used the method asked for; had it fallen back to another
    // one, the content would still read back and the intended decoder would go untested.
    std::uint16_t method;
};

// The test parameter is a position in this list, so the range in INSTANTIATE_TEST_SUITE_P has to
// change whenever a row is added or removed.
std::vector<ArchiverCase> archivers() {
    return {
        {"zip stored", {"zip", "-q", "-r", "-0", "OUT", "."}, 0},
        {"zip deflate", {"zip", "-q", "-r", "OUT", "."}, 8},
        {"zip bzip2", {"zip", "-q", "-r", "-Z", "bzip2", "OUT", "."}, 12},
        {"7z deflate64", {"7z", "a", "-tzip", "-mm=Deflate64", "OUT", "."}, 9},
        {"7z bzip2", {"7z", "a", "-tzip", "-mm=BZip2", "OUT", "."}, 12},
        {"7z lzma", {"7z", "a", "-tzip", "-mm=LZMA", "OUT", "."}, 14},
        {"7z xz", {"7z", "a", "-tzip", "-mm=XZ", "OUT", "."}, 95},
        {"7z ppmd", {"7z", "a", "-tzip", "-mm=PPMd", "OUT", "."}, 98},
        {"7z ppmd small model", {"7z", "a", "-tzip", "-mm=PPMd", "-mmem=1m", "-mo=8", "OUT", "."}, 98},
        {"bsdtar stored", {"bsdtar", "--format", "zip", "--options", "zip:compression=store", "-cf", "OUT", "."}, 0},
        {"bsdtar deflate", {"bsdtar", "--format", "zip", "--options", "zip:compression=deflate", "-cf", "OUT", "."}, 8},
    };
}

// Pseudo-random but compressible content, large enough for the models to run out of memory and
// restart or cut off.
Bytes content(std::size_t n, unsigned seed) {
    Bytes b(n);
    // Unsigned arithmetic wraps round, which makes the start value and each step below well
    // defined and the same on each run. The same n and seed give the same bytes, and tests use
    // different seeds to get pictures that differ.
    std::uint32_t x = seed * 2654435761u + 1;
    for (std::size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        // The text has 54 characters, so the remainder picks one of them and never the terminating
        // zero. Blocks of 4096 bytes alternate: bytes 0 to 4095 are plain text characters, bytes
        // 4096 to 8191 are mixed with the top byte of x and compress far worse, and so on.
        b[i] = static_cast<std::uint8_t>("the quick brown fox jumps over the lazy dog 0123456789"[(x >> 16) % 54] ^
                                         ((i / 4096) & 1 ? (x >> 24) : 0));
    }
    return b;
}

int run_in(const std::filesystem::path& dir, std::vector<std::string> argv) {
    // The shell receives the folder as $0 and the command as "$@", so neither is parsed as shell
    // text and spaces need no quoting. If cd fails, && keeps the program from running in the wrong
    // folder. exec puts the program in the shell's place, so its exit status is the one returned.
    std::vector<std::string> full = {"sh", "-c", "cd \"$0\" && exec \"$@\"", dir.string()};
    full.insert(full.end(), argv.begin(), argv.end());
    return ingest_test::run(full);
}

class Archivers : public ::testing::TestWithParam<int> {};

TEST_P(Archivers, EveryMethodReadsBackWithItsSidecar) {
    const ArchiverCase ac = archivers()[static_cast<std::size_t>(GetParam())];
    SCOPED_TRACE(ac.name);
    TempDir dir;
    auto src = dir / "src";
    // Different sizes and seeds make the two pictures of the same name distinguishable, so reading
    // the wrong entry would fail the comparison at the end.
    Bytes a = content(1024 * 1024, 1), b = content(200 * 1024, 2);
    ingest_test::write_file(src / "Takeout" / "Album" / "IMG_0001.jpg", a);
    ingest_test::write_text(src / "Takeout" / "Album" / "IMG_0001.jpg.json", sidecar_json("1234"));
    ingest_test::write_file(src / "Takeout" / "Other" / "IMG_0001.jpg", b);
    ingest_test::write_text(src / "Takeout" / "notes.txt", "ignored");
    // Lies beside src, because the program packs everything in its working folder and would
    // otherwise meet its own output there.
    auto archive = dir / "takeout.zip";
    std::vector<std::string> argv = ac.argv;
    for (auto& s : argv)
        if (s == "OUT") s = archive.string();
    // A program that is not installed also ends here, since the shell then returns a non-zero
    // status.
    ASSERT_EQ(run_in(src, argv), 0) << "archiver failed";

    auto cs = collect_candidates(archive, ImportLimits{});
    ASSERT_TRUE(cs) << cs.error().message();
    ASSERT_EQ(cs->size(), 2u);
    const ImportCandidate* album = by_suffix(*cs, "Album/IMG_0001.jpg");
    const ImportCandidate* other = by_suffix(*cs, "Other/IMG_0001.jpg");
    ASSERT_TRUE(album && other);
    EXPECT_EQ(album->archive_entry->entry.method, ac.method);
    EXPECT_TRUE(album->path.starts_with(archive.string() + "!/"));
    EXPECT_EQ(ts(album), "1234");
    EXPECT_FALSE(other->sidecar);  // same name, other folder
    EXPECT_EQ(album->file_name, "IMG_0001.jpg");

    CandidateLoader loader;
    auto got_a = loader.load(*album);
    ASSERT_TRUE(got_a) << got_a.error().message();
    // Equal bytes are not enough: in_memory() also shows that an entry of 1 MiB is held whole by a
    // loader with its default setting, not staged on disk.
    EXPECT_TRUE(got_a->bytes == a && got_a->in_memory());
    auto got_b = loader.load(*other);
    ASSERT_TRUE(got_b) << got_b.error().message();
    EXPECT_TRUE(got_b->bytes == b && got_b->in_memory());
}

// The end is exclusive, so this runs positions 0 to 10, one for each of the 11 rows in
// archivers(). A larger end would index past the list, and a smaller one would silently leave out
// the last rows.
INSTANTIATE_TEST_SUITE_P(RealArchivers, Archivers, ::testing::Range(0, 11));

TEST(HandMadeArchives, ZstandardAndZip64) {
    TempDir dir;
    Bytes pic = content(500 * 1024, 3);
    // Both rounds hold the same two entries and differ only in the zip64 argument, so a failure in
    // the second round alone points to the 64-bit records and not to the Zstandard data.
    for (bool zip64 : {false, true}) {
        auto path = dir / (zip64 ? "z64.zip" : "zstd.zip");
        ingest_test::write_file(path, ingest_test::build_zip({ingest_test::zip_zstd("a/IMG.png", pic),
                                                              ingest_test::zip_deflated("a/IMG.png.json",
                                                                                        text_bytes(sidecar_json("7")))},
                                                             zip64));
        auto cs = collect_candidates(path, ImportLimits{});
        ASSERT_TRUE(cs) << cs.error().message();
        ASSERT_EQ(cs->size(), 1u);
        EXPECT_EQ((*cs)[0].archive_entry->entry.method, 93);
        EXPECT_EQ(ts(&(*cs)[0]), "7");
        CandidateLoader loader;
        auto got = loader.load((*cs)[0]);
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_TRUE(got->bytes == pic && got->in_memory());
    }
}

TEST(HandMadeArchives, AStagedEntryReadsBackWithItsRunsOfZeros) {
    // Too large to hold: the copy on disk skips its zero pages. Runs of zeros shorter than a page,
    // across the read chunks and the head, and at the very end all read back as they were.
    struct Piece {
        std::size_t size;
        bool zeros;
    };
    // The pieces add up to 8484207 bytes, and their odd sizes keep the runs off page borders. The
    // first run covers offsets 5000 to 17387 and so holds just two whole 4096-byte pages, from
    // 8192 to 16383. The run of 4097 starts at 2184542 and holds none, although it is longer than
    // a page. The entry ends in zeros, so a copy that skips them must still come out at full
    // length.
    const Piece pieces[] = {{5000, false},    {3 * 4096 + 100, true}, {70001, false}, {2u << 20, true},
                            {1, false},       {4097, true},           {9, false},     {5u << 20, true},
                            {4096, false},    {(1u << 20) + 7, true}};
    Bytes entry;
    unsigned seed = 20;
    for (const auto& p : pieces) {
        // The seed moves on only for pieces with content, which gives each of those pieces its own
        // bytes.
        Bytes b = p.zeros ? Bytes(p.size, 0) : content(p.size, seed++);
        entry.insert(entry.end(), b.begin(), b.end());
    }
    TempDir dir;
    auto path = dir / "zeros.zip";
    ingest_test::write_file(path, ingest_test::build_zip({ingest_test::zip_deflated("a/IMG.jpg", entry)}));
    auto cs = collect_candidates(path, ImportLimits{});
    ASSERT_TRUE(cs) << cs.error().message();
    ASSERT_EQ(cs->size(), 1u);
    // The argument of 100 is far below the entry's size and makes this loader stage it on disk,
    // whereas the default loaders above kept entries of up to 1 MiB in memory.
    CandidateLoader loader(100);
    auto got = loader.load((*cs)[0]);
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_FALSE(got->in_memory());
    EXPECT_EQ(got->size, entry.size());
    // For a staged picture, bytes holds just the first LARGE_PICTURE_HEAD bytes, and the whole
    // content is in the file. The entry built above has to be at least that long for this range to
    // be valid.
    EXPECT_TRUE(got->bytes == Bytes(entry.begin(), entry.begin() + LARGE_PICTURE_HEAD));
    EXPECT_TRUE(ingest_test::read_file(*got->file) == entry);
}

TEST(HandMadeArchives, DataPastTheDeclaredSizeIsRefused) {
    TempDir dir;
    Bytes real = content(100000, 4);
    auto e = ingest_test::zip_deflated("big.jpg", real);
    e.usize = 1000;  // declares far less than the data inflates to
    // The checksum is made to fit the first 1000 bytes. A reader that stopped at the declared size
    // would find nothing wrong, so the refusal can only come from noticing that the data goes on.
    e.crc = ingest_test::crc32_of(Bytes(real.begin(), real.begin() + 1000));
    auto path = dir / "lie.zip";
    ingest_test::write_file(path, ingest_test::build_zip({e}));
    auto cs = collect_candidates(path, ImportLimits{});
    ASSERT_FALSE(cs);
    EXPECT_EQ(cs.error().kind(), ImportError::Kind::Io);
    EXPECT_TRUE(cs.error().message().starts_with("io error on " + path.string() + ": ")) << cs.error().message();
}

TEST(HandMadeArchives, CorruptDataEndsTheCollection) {
    TempDir dir;
    auto e = ingest_test::zip_stored("a.jpg", content(1000, 5));
    // Flips one bit of the recorded checksum and leaves the data alone. That collect_candidates
    // already fails shows it reads picture data to check it, without waiting for a loader.
    e.crc ^= 1;
    auto path = dir / "crc.zip";
    ingest_test::write_file(path, ingest_test::build_zip({e}));
    auto cs = collect_candidates(path, ImportLimits{});
    ASSERT_FALSE(cs);
    EXPECT_EQ(cs.error().kind(), ImportError::Kind::Io);
}

TEST(HandMadeArchives, EntryCapFromTheDirectory) {
    TempDir dir;
    std::vector<ingest_test::RawZipEntry> entries;
    // The entries are text files on purpose: the cap counts entries in the archive, not pictures.
    // Five are refused with a cap of 4 and accepted with a cap of 5, so the limit itself is still
    // allowed.
    for (int i = 0; i < 5; ++i) entries.push_back(ingest_test::zip_stored(fmt::format("f{}.txt", i), text_bytes("x")));
    auto path = dir / "five.zip";
    ingest_test::write_file(path, ingest_test::build_zip(entries));
    auto over = collect_candidates(path, ImportLimits{4, 1000});
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message(), "zip: zip has 5 entries, cap is 4");
    EXPECT_TRUE(collect_candidates(path, ImportLimits{5, 1000}));
}

TEST(HandMadeArchives, ByteCapOnDeclaredSizesBeforeReading) {
    TempDir dir;
    // Three 10-byte pictures, a directory and a link: the link and directory count as entries only.
    auto link = ingest_test::zip_stored("link.jpg", text_bytes("target.jpg"));
    // The upper 16 bits hold the Unix file mode: 0xA000 is the type of a symbolic link and 0x1FF
    // its permissions, 0777. This is what makes the entry a link despite its picture name.
    link.external = 0xA1FFu << 16;
    std::vector<ingest_test::RawZipEntry> entries = {
        ingest_test::zip_stored("a.jpg", text_bytes("0123456789")), ingest_test::zip_stored("dir/", {}),
        link, ingest_test::zip_stored("b.jpg", text_bytes("0123456789")),
        ingest_test::zip_stored("c.jpg", text_bytes("0123456789"))};
    auto path = dir / "caps.zip";
    ingest_test::write_file(path, ingest_test::build_zip(entries));
    // Three pictures of 10 bytes reach the cap of 30 exactly. The link's own 10 bytes would make
    // 40 and fail, so success proves that they are not added. The entry cap of 5 has to cover the
    // directory and the link as well.
    auto exact = collect_candidates(path, ImportLimits{5, 30});
    ASSERT_TRUE(exact) << exact.error().message();
    EXPECT_EQ(exact->size(), 3u);
    auto over = collect_candidates(path, ImportLimits{5, 29});
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message(), "zip: zip uncompressed bytes exceed cap 29");

    // A declared size of 20 GiB is refused from the directory; its data (10 bytes) is never read.
    auto huge = ingest_test::zip_stored("huge.jpg", text_bytes("0123456789"));
    // One byte above the default cap of 21474836480. The value doesn't fit a 32-bit size field,
    // which is why the archive is built with zip64 set to true.
    huge.usize = 21474836481ull;
    auto hpath = dir / "huge.zip";
    ingest_test::write_file(hpath, ingest_test::build_zip({huge}, true));
    auto h = collect_candidates(hpath, ImportLimits{});
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().message(), "zip: zip uncompressed bytes exceed cap 21474836480");
}

// A large export comes as parts "takeout-…-001.zip", "-002.zip", and a picture may sit in one part
// with its sidecar in another. Parts in one folder lend each other the sidecars of the same folder
// inside the export; a picture's own part still comes first, and sidecars on disk stay apart.
TEST(Archives, PartsInOneFolderPairAPictureWithItsSidecarInAnotherPart) {
    TempDir dir;
    auto root = dir / "export";
    const std::string y = "Takeout/Google Photos/Photos from 2019/";
    ingest_test::write_file(
        root / "takeout-20200101T000000Z-001.zip",
        ingest_test::build_zip({ingest_test::zip_stored(y + "IMG_1.jpg", text_bytes("1")),
                                ingest_test::zip_stored(y + "IMG_2.jpg", text_bytes("2")),
                                ingest_test::zip_stored(y + "IMG_2.jpg.json", text_bytes(sidecar_json("20"))),
                                ingest_test::zip_stored(y + "IMG_4.jpg", text_bytes("4"))}));
    ingest_test::write_file(
        root / "takeout-20200101T000000Z-002.zip",
        ingest_test::build_zip({ingest_test::zip_stored(y + "IMG_1.jpg.json", text_bytes(sidecar_json("10"))),
                                ingest_test::zip_stored(y + "IMG_2.jpg.json", text_bytes(sidecar_json("21"))),
                                ingest_test::zip_stored(y + "IMG_3.jpg", text_bytes("3")),
                                ingest_test::zip_stored("Takeout/Google Photos/Trip/IMG_1.jpg", text_bytes("5"))}));
    // A sidecar on disk beside the archives, bearing the name that IMG_4.jpg in part 001 would
    // match. That picture must still end up without a time.
    ingest_test::write_text(root / "IMG_4.jpg.json", sidecar_json("40"));
    // Beside them another export, and an archive without a part number: a picture of theirs
    // named like one of the parts' lends and borrows nothing.
    ingest_test::write_file(
        root / "takeout-20210707T000000Z-001.zip",
        ingest_test::build_zip({ingest_test::zip_stored(y + "IMG_3.jpg.json", text_bytes(sidecar_json("30"))),
                                ingest_test::zip_stored(y + "IMG_6.jpg", text_bytes("6"))}));
    ingest_test::write_file(root / "holiday.zip",
                            ingest_test::build_zip({ingest_test::zip_stored(y + "IMG_4.jpg.json", text_bytes(sidecar_json("41"))),
                                                    ingest_test::zip_stored(y + "IMG_1.jpg", text_bytes("7"))}));

    auto cs = collect_candidates(root, ImportLimits{});
    ASSERT_TRUE(cs) << cs.error().message();
    ASSERT_EQ(cs->size(), 7u);
    struct Case {
        std::string suffix;
        // IMG_1 in part 001 borrows 10 from part 002. IMG_3 gets nothing, as its only namesake
        // sidecar belongs to the 2021 export, and Trip/IMG_1.jpg gets nothing because it sits in
        // another folder. The suffixes start at the archive name since the same entry path occurs
        // in several archives.
        std::optional<std::string> timestamp;
    } cases[] = {{"-001.zip!/" + y + "IMG_1.jpg", "10"},     {"-001.zip!/" + y + "IMG_2.jpg", "20"},
                 {"-001.zip!/" + y + "IMG_4.jpg", std::nullopt}, {"-002.zip!/" + y + "IMG_3.jpg", std::nullopt},
                 {"-002.zip!/Takeout/Google Photos/Trip/IMG_1.jpg", std::nullopt},
                 {"T000000Z-001.zip!/" + y + "IMG_6.jpg", std::nullopt}, {"holiday.zip!/" + y + "IMG_1.jpg", std::nullopt}};
    for (const auto& c : cases) {
        const ImportCandidate* got = by_suffix(*cs, c.suffix);
        ASSERT_NE(got, nullptr) << c.suffix;
        EXPECT_EQ(ts(got), c.timestamp) << c.suffix;
    }
}

TEST(Archives, EncryptedEntriesFailWithTheReadersText) {
    TempDir dir;
    auto src = dir / "src";
    ingest_test::write_text(src / "secret.jpg", "not for everyone");
    // The loop variable is a copy, so "OUT" can be replaced in place. The two commands cover the
    // traditional password encryption of zip and AES-256 from 7z, and both must report the kind
    // Zip, not the Io of damaged data.
    for (auto argv : std::vector<std::vector<std::string>>{{"zip", "-q", "-P", "pw", "OUT", "secret.jpg"},
                                                            {"7z", "a", "-tzip", "-ppw", "-mem=AES256", "OUT", "secret.jpg"}}) {
        auto archive = dir / (argv[0] + ".zip");
        for (auto& s : argv)
            if (s == "OUT") s = archive.string();
        ASSERT_EQ(run_in(src, argv), 0);
        auto cs = collect_candidates(archive, ImportLimits{});
        ASSERT_FALSE(cs);
        EXPECT_EQ(cs.error().kind(), ImportError::Kind::Zip);
        EXPECT_NE(cs.error().message().find("encrypted"), std::string::npos) << cs.error().message();
    }
}

TEST(Archives, NotAnArchiveAndMissingArchive) {
    TempDir dir;
    ingest_test::write_text(dir / "bad.zip", "this is not a zip archive at all");
    auto bad = collect_candidates(dir / "bad.zip", ImportLimits{});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), ImportError::Kind::Zip);
    std::vector<ImportCandidate> out;
    // Calls import_zip directly, with its output vector, to get the error for a path that doesn't
    // exist. The text has the same form as for a missing folder.
    auto missing = import_zip(dir / "gone.zip", ImportLimits{}, out);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "io error on " + (dir / "gone.zip").string() + ": No such file or directory");
}

TEST(Archives, AnArchiveInAFolderTakesItsPlaceAndKeepsItsSidecars) {
    TempDir dir;
    auto root = dir / "r";
    ingest_test::write_text(root / "IMG_0001.jpg", "disk");
    ingest_test::write_text(root / "IMG_0001.jpg.json", sidecar_json("1"));
    // The upper-case extension shows that archives met in a folder are recognised in any letter
    // case.
    ingest_test::write_file(root / "inner.ZIP",
                            ingest_test::build_zip({ingest_test::zip_stored("IMG_0001.jpg", text_bytes("zipped")),
                                                    ingest_test::zip_stored("IMG_0002.jpg", text_bytes("zipped 2"))}));
    auto cs = collect_candidates(root, ImportLimits{});
    ASSERT_TRUE(cs) << cs.error().message();
    ASSERT_EQ(cs->size(), 3u);
    // The archive's entries stay together, in entry order, and only use the archive's sidecars.
    auto paths = paths_of(*cs);
    // The marker "!/" separates the archive's path from the entry's. The position of inner.ZIP
    // among the files of the folder is left open; only what follows from its first entry onwards
    // is checked.
    auto first_zip = std::find_if(paths.begin(), paths.end(), [](const std::string& p) { return p.find("!/") != std::string::npos; });
    ASSERT_NE(first_zip, paths.end());
    EXPECT_TRUE(first_zip->ends_with("inner.ZIP!/IMG_0001.jpg"));
    EXPECT_TRUE((first_zip + 1)->ends_with("inner.ZIP!/IMG_0002.jpg"));
    EXPECT_FALSE(by_suffix(*cs, "inner.ZIP!/IMG_0001.jpg")->sidecar);
    EXPECT_EQ(ts(by_suffix(*cs, "r/IMG_0001.jpg")), "1");
}

// An archive written on Windows with "\\" between folders: each picture is named by its own name and
// pairs only with the sidecar of its own folder.
TEST(Archives, WindowsFolderSeparatorsNameThePictureAndItsFolder) {
    // Runs with and without the UTF-8 flag, so that the separator is handled the same whichever
    // way the name is decoded.
    for (const std::uint16_t flags : {std::uint16_t{0}, std::uint16_t{0x0800}}) {
        SCOPED_TRACE(flags ? "utf-8 flag" : "no flag");
        auto windows = [flags](ingest_test::RawZipEntry e) {
            e.made_by = (0 << 8) | 20;  // MS-DOS host, as .NET's ZipFile writes
            e.flags = flags;
            return e;
        };
        TempDir dir;
        ingest_test::write_file(
            dir / "win.zip",
            ingest_test::build_zip(
                {windows(ingest_test::zip_stored("Photos\\2019\\IMG_1.jpg", text_bytes("a"))),
                 windows(ingest_test::zip_stored("Photos\\2019\\IMG_1.jpg.json", text_bytes(sidecar_json("7")))),
                 windows(ingest_test::zip_stored("Photos\\2020\\IMG_1.jpg", text_bytes("b")))}));
        auto cs = collect_candidates(dir / "win.zip", ImportLimits{});
        ASSERT_TRUE(cs) << cs.error().message();
        ASSERT_EQ(cs->size(), 2u);
        // The backslashes come out as "/" in the candidate's path. Were they left in, the whole
        // "Photos\\2019\\IMG_1.jpg" would count as one file name and the folders could not be told
        // apart.
        const auto* first = by_suffix(*cs, "win.zip!/Photos/2019/IMG_1.jpg");
        const auto* second = by_suffix(*cs, "win.zip!/Photos/2020/IMG_1.jpg");
        ASSERT_TRUE(first && second) << (*cs)[0].path;
        EXPECT_EQ(first->file_name, "IMG_1.jpg");
        EXPECT_EQ(second->file_name, "IMG_1.jpg");
        EXPECT_EQ(ts(first), "7");
        EXPECT_FALSE(second->sidecar);
    }
}

TEST(Archives, AFolderNamedLikeAnEntryIsStillAFolder) {
    TempDir dir;
    // The folder's closing "!" and the path separator form the same "!/" that marks archive
    // entries. Whether a candidate comes from an archive must therefore be known from
    // is_archive_entry() and can't be read off the path.
    auto root = dir / "holiday!";
    ingest_test::write_text(root / "a.jpg", "x");
    auto cs = collect_candidates(root, ImportLimits{});
    ASSERT_TRUE(cs);
    ASSERT_EQ(cs->size(), 1u);
    EXPECT_NE((*cs)[0].path.find("!/"), std::string::npos);
    EXPECT_FALSE((*cs)[0].is_archive_entry());
    CandidateLoader loader;
    EXPECT_TRUE(loader.load((*cs)[0]));
}

// Reports the highest resident memory the process has reached so far, in kilobytes on Linux. The
// value never falls when memory is freed, so a difference of two readings catches a peak in
// between even if nothing is held any more.
long max_rss_kb() {
    struct rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

TEST(Archives, CollectionMemoryStaysFlat) {
    // Three 128 MiB picture entries (deflated zeros, so the archive itself is small): collection reads
    // them all to check their data but keeps none of them. The fixture is built by a child process so
    // that its buffers never count in this process's peak.
    TempDir dir;
    auto path = dir / "big.zip";
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        Bytes zeros(128u << 20, 0);
        std::vector<ingest_test::RawZipEntry> entries;
        for (int i = 0; i < 3; ++i) entries.push_back(ingest_test::zip_deflated(fmt::format("p{}.jpg", i), zeros));
        ingest_test::write_file(path, ingest_test::build_zip(entries));
        // Ends the child at once, without running destructors or the rest of the test program. The
        // child's copy of dir is thus never destroyed, and the parent can go on using the folder.
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    long before = max_rss_kb();
    auto cs = collect_candidates(path, ImportLimits{});
    long grown_mb = (max_rss_kb() - before) / 1024;
    ASSERT_TRUE(cs) << cs.error().message();
    EXPECT_EQ(cs->size(), 3u);
    // The limit is half of a single 128 MiB entry, so holding even one of them whole would break
    // it. The three together would be 384 MiB.
    EXPECT_LT(grown_mb, 64);
}

// Sidecars are small; one that is not (a deflated run of brackets, a key or a time stamp of
// 128 MiB, so the archive itself is small) must not make collection hold anything like its size.
// It is passed over like any sidecar that does not parse. Each collection runs in a child of its
// own, whose peak memory is its own.
TEST(Archives, AHugeSidecarIsPassedOverWithoutHoldingIt) {
    const std::size_t n = 128u << 20;
    struct Case {
        const char* what;
        std::string head;
        char fill;
        std::string tail;
    };
    // The arrays are never closed, so that text is not valid JSON and would nest 128 Mi levels
    // deep. The other two are valid JSON with one giant string, as a key and as a value, so a
    // parser can't turn them down for their syntax.
    const Case cases[] = {
        {"nested arrays", R"({"x":)", '[', ""},
        {"key", R"({")", 'k', R"(":1})"},
        {"time stamp", R"({"photoTakenTime":{"timestamp":")", '1', R"("}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        auto path = dir / "s.zip";
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            Bytes json(c.head.begin(), c.head.end());
            json.resize(json.size() + n, static_cast<std::uint8_t>(c.fill));
            json.insert(json.end(), c.tail.begin(), c.tail.end());
            // The sidecar's name fits the picture a.jpg, so the missing pairing has to come from
            // its content and not from a name that doesn't match.
            ingest_test::write_file(path, ingest_test::build_zip({ingest_test::zip_stored("a.jpg", text_bytes("jpeg")),
                                                                  ingest_test::zip_deflated("a.jpg.json", json)}));
            _exit(0);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

        // The child answers 0 when collection went through, kept the picture without a sidecar and
        // grew by less than 64 MiB; else 1, or 2 and more for the MiB it grew by (over 64).
        pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            long before = max_rss_kb();
            auto cs = collect_candidates(path, ImportLimits{});
            long grown_mb = (max_rss_kb() - before) / 1024;
            // An exit status keeps only 8 bits, so the growth is divided by 4 and capped: 64 MiB
            // gives 16, 400 gives 100, and 1000 or more gives 250. The result can't be mistaken
            // for 0 or 1, nor wrap round to them.
            if (grown_mb >= 64) _exit(static_cast<int>(std::min<long>(grown_mb / 4, 250)));
            _exit(cs && cs->size() == 1 && !(*cs)[0].sidecar ? 0 : 1);
        }
        waitpid(pid, &status, 0);
        // A child killed by a signal has no exit status and fails here. That is how a parser that
        // recursed into the nested arrays until its stack ran out would show up, without taking
        // the test process down with it.
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "1: collection failed or paired the sidecar; else about a quarter of the MiB grown";
    }
}

}  // namespace
