/*
 * Checks how a picture's time and place are read from a takeout JSON sidecar, with the file's last
 * write time as the fallback. The tests follow the data: timestamp text to integer, JSON to
 * struct, picture path to candidate sidecar names, and then real files looked up and turned into
 * metadata. Reading a sidecar has three outcomes that the tests keep apart: an error, success with
 * nothing found, and success with a sidecar. The tests that touch the disk each work in a
 * temporary directory of their own, where the order in which files are written decides what a
 * lookup can find.
 */
#include <sys/stat.h>
#include <sys/time.h>

#include <gtest/gtest.h>

#include "pixorafe/ingest/exif.hpp"
#include "pixorafe/ingest/metadata.hpp"
#include "test_support.hpp"

namespace {

using namespace pixorafe::ingest;
using ingest_test::TempDir;

// The whole text must be one optional sign and decimal digits. Blanks, trailing letters, a
// fraction or a bare sign give no value, where strtoll would accept " 5" and "5a". The range is
// all of int64: the minimum has no positive counterpart, so negating a parsed magnitude would not
// reach it, and one step past either end gives no value instead of wrapping.
TEST(SidecarTimestamp, SignedDecimalOnly) {
    struct Case {
        std::optional<std::string> text;
        std::optional<std::int64_t> value;
    } cases[] = {
        {"1600000000", 1600000000},
        {"-5", -5},
        {"+7", 7},
        {"0", 0},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"9223372036854775808", std::nullopt},
        {"-9223372036854775809", std::nullopt},
        {" 5", std::nullopt},
        {"5a", std::nullopt},
        {"-", std::nullopt},
        {"+", std::nullopt},
        {"", std::nullopt},
        {"1.5", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        TakeoutSidecar s;
        // With no text the time object is there but lacks its timestamp; the check after the loop
        // covers a sidecar without the object itself.
        s.photoTakenTime = TakeoutTime{c.text};
        EXPECT_EQ(sidecar_timestamp(s), c.value) << c.text.value_or("<none>");
    }
    EXPECT_EQ(sidecar_timestamp(TakeoutSidecar{}), std::nullopt);
}

TEST(SidecarParse, ShapeNullsAndExtraKeys) {
    // The keys title, formatted, altitude and people have no effect on the result, and the whole
    // number -2 is accepted where a floating-point value is wanted.
    auto full = parse_takeout_sidecar(std::string_view(
        R"({"title":"IMG.jpg","photoTakenTime":{"timestamp":"1600000000","formatted":"x"},)"
        R"("geoData":{"latitude":48.5,"longitude":-2,"altitude":0.0},"people":[{"name":"a"}]})"));
    ASSERT_TRUE(full) << full.error().message();
    EXPECT_EQ(full->photoTakenTime->timestamp, "1600000000");
    EXPECT_EQ(full->geoData->latitude, 48.5);
    EXPECT_EQ(full->geoData->longitude, -2.0);

    // A null counts as absent at its own level only: geoData with a null latitude is still
    // present, just without that latitude.
    auto nulls = parse_takeout_sidecar(std::string_view(R"({"photoTakenTime":null,"geoData":{"latitude":null}})"));
    ASSERT_TRUE(nulls);
    EXPECT_FALSE(nulls->photoTakenTime);
    ASSERT_TRUE(nulls->geoData);
    EXPECT_FALSE(nulls->geoData->latitude);

    // White space around the document is allowed, and an empty object equals a default sidecar.
    auto empty = parse_takeout_sidecar(std::string_view("  {}\n"));
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, TakeoutSidecar{});
}

// The full message is compared, position included. Columns count from 1 and, for a wrong value,
// name its last character: in the first row the 5 is character 32, and in the second the closing
// quote of "48.5" is character 29. Text cut off after the colon reports the last character there
// is, 11.
TEST(SidecarParse, WrongTypesAndSyntaxAreExifErrors) {
    struct Case {
        const char* json;
        const char* message;
    } cases[] = {
        {R"({"photoTakenTime":{"timestamp":5}})",
         "exif: takeout json: invalid type: integer `5`, expected a string at line 1 column 32"},
        {R"({"geoData":{"latitude":"48.5"}})",
         "exif: takeout json: invalid type: string \"48.5\", expected f64 at line 1 column 29"},
        {R"({"photoTakenTime":{}} x)", "exif: takeout json: trailing characters at line 1 column 23"},
        {R"([1])", "exif: takeout json: invalid type: sequence, expected struct TakeoutSidecar at line 1 column 1"},
        {R"({"geoData":)", "exif: takeout json: EOF while parsing a value at line 1 column 11"},
    };
    for (const auto& c : cases) {
        auto r = parse_takeout_sidecar(std::string_view(c.json));
        ASSERT_FALSE(r) << c.json;
        EXPECT_EQ(r.error().kind(), ImportError::Kind::Exif);
        EXPECT_EQ(r.error().message(), c.message);
    }
}

// The order of the paths is the order of preference. For a numbered copy the number moves behind
// the extension, so IMG_0003(1).jpg also looks for IMG_0003.jpg(1).json; for an edited copy the
// suffix is dropped and the names of the original follow. Both need some name before the mark, and
// the number needs digits and an extension to move behind. A name without an extension lists the
// same path twice, since the full name and the stem are equal.
TEST(SidecarPaths, FullNameThenStemThenTheExportsNamesForCopies) {
    using P = std::vector<std::filesystem::path>;
    struct Case {
        const char* picture;
        P paths;
    } cases[] = {
        {"/pics/IMG_0001.jpg", P{"/pics/IMG_0001.jpg.json", "/pics/IMG_0001.json"}},
        {"plain", P{"plain.json", "plain.json"}},
        {"/pics/IMG_0003(1).jpg", P{"/pics/IMG_0003(1).jpg.json", "/pics/IMG_0003(1).json", "/pics/IMG_0003.jpg(1).json"}},
        {"/pics/IMG_0004-edited.jpg",
         P{"/pics/IMG_0004-edited.jpg.json", "/pics/IMG_0004-edited.json", "/pics/IMG_0004.jpg.json", "/pics/IMG_0004.json"}},
        // The edited copy of a numbered copy takes that copy's sidecar, as in a folder.
        {"/pics/IMG_0005(1)-edited.jpg",
         P{"/pics/IMG_0005(1)-edited.jpg.json", "/pics/IMG_0005(1)-edited.json", "/pics/IMG_0005(1).jpg.json",
           "/pics/IMG_0005(1).json", "/pics/IMG_0005.jpg(1).json"}},
        // Not numbered copies or edited ones.
        {"/pics/(1).jpg", P{"/pics/(1).jpg.json", "/pics/(1).json"}},
        {"/pics/IMG(x).jpg", P{"/pics/IMG(x).jpg.json", "/pics/IMG(x).json"}},
        {"/pics/-edited.jpg", P{"/pics/-edited.jpg.json", "/pics/-edited.json"}},
        {"/pics/IMG(1)", P{"/pics/IMG(1).json", "/pics/IMG(1).json"}},
    };
    // Only the names are worked on: none of these pictures has to exist.
    for (const auto& c : cases) EXPECT_EQ(sidecar_paths(c.picture), c.paths) << c.picture;
}

TEST(ReadSidecar, ANumberedOrEditedCopyImportedAloneTakesTheExportsSidecar) {
    TempDir dir;
    ingest_test::write_text(dir / "IMG_0003(1).jpg", "x");
    ingest_test::write_text(dir / "IMG_0003.jpg(1).json", R"({"photoTakenTime":{"timestamp":"31"}})");
    // The original's sidecar lies next to the copy's, so reading 30 would show that the number had
    // been ignored.
    ingest_test::write_text(dir / "IMG_0003.jpg.json", R"({"photoTakenTime":{"timestamp":"30"}})");
    ingest_test::write_text(dir / "IMG_0004-edited.jpg", "x");
    ingest_test::write_text(dir / "IMG_0004.jpg.json", R"({"photoTakenTime":{"timestamp":"40"}})");
    for (const auto& [picture, time] : {std::pair{"IMG_0003(1).jpg", "31"}, std::pair{"IMG_0004-edited.jpg", "40"}}) {
        auto r = read_takeout_sidecar(dir / picture);
        // The result holds an optional: the first test rules out an error, the second an empty
        // answer, and only then may the sidecar be read.
        ASSERT_TRUE(r && *r) << picture;
        EXPECT_EQ((*r)->photoTakenTime->timestamp, time) << picture;
    }
    // An edited copy's own sidecar comes first.
    ingest_test::write_text(dir / "IMG_0004-edited.jpg.json", R"({"photoTakenTime":{"timestamp":"41"}})");
    auto own = read_takeout_sidecar(dir / "IMG_0004-edited.jpg");
    ASSERT_TRUE(own && *own);
    EXPECT_EQ((*own)->photoTakenTime->timestamp, "41");
}

TEST(ReadSidecar, FindsParsesAndReports) {
    TempDir dir;
    auto pic = dir / "IMG_0001.jpg";
    ingest_test::write_text(pic, "not really a jpeg");

    // No sidecar at all is a normal case, a success that holds nothing, so that callers can fall
    // back on other sources.
    auto none = read_takeout_sidecar(pic);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);

    ingest_test::write_text(dir / "IMG_0001.json", R"({"photoTakenTime":{"timestamp":"2"}})");
    auto stem = read_takeout_sidecar(pic);
    ASSERT_TRUE(stem && *stem);
    EXPECT_EQ((*stem)->photoTakenTime->timestamp, "2");

    // The full-name sidecar comes first.
    ingest_test::write_text(dir / "IMG_0001.jpg.json", R"({"photoTakenTime":{"timestamp":"1"}})");
    auto full = read_takeout_sidecar(pic);
    ASSERT_TRUE(full && *full);
    EXPECT_EQ((*full)->photoTakenTime->timestamp, "1");

    // The preferred sidecar is now malformed while the valid IMG_0001.json still lies beside it.
    // The error is reported with the path of the bad file; the search does not go on to the next
    // name.
    ingest_test::write_text(dir / "IMG_0001.jpg.json", R"({"photoTakenTime":{"timestamp":1}})");
    auto bad = read_takeout_sidecar(pic);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "exif: " + (dir / "IMG_0001.jpg.json").string() +
                                         ": invalid type: integer `1`, expected a string at line 1 column 32");
}

TEST(ReadSidecar, APipeUnderTheSidecarNameDoesNotHang) {
    TempDir dir;
    auto pic = dir / "a.png";
    ingest_test::write_text(pic, "x");
    // Opening a pipe for reading normally waits until someone opens it for writing, and nobody
    // does here. The reader has to turn it down with an I/O error, or the test would never end.
    ASSERT_EQ(mkfifo((dir / "a.png.json").c_str(), 0600), 0);
    auto r = read_takeout_sidecar(pic);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ImportError::Kind::Io);
}

// A directory under a sidecar's name cannot be read: an I/O error on that path, not an EXIF one.
TEST(ReadTakeoutSidecar, DirectoryIsAnIoError) {
    TempDir dir;
    auto pic = dir / "d.png";
    ingest_test::write_text(pic, "x");
    // On Linux a directory can be opened for reading and fails only at the read, so the error must
    // be picked up there as well; the message ends in the system's text for it.
    std::filesystem::create_directory(dir / "d.png.json");
    auto r = read_takeout_sidecar(pic);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ImportError::Kind::Io);
    EXPECT_EQ(r.error().message(), "io error on " + (dir / "d.png.json").string() + ": Is a directory");
}

TEST(ReadMetadata, UsesSidecarAndLastWriteTime) {
    TempDir dir;
    auto pic = dir / "b.png";
    ingest_test::write_text(pic, "x");
    // utimes takes the access time first and the modification time second; setting both to the
    // same second leaves no doubt about the expected value.
    struct timeval times[2] = {{1500000000, 0}, {1500000000, 0}};
    ASSERT_EQ(utimes(pic.c_str(), times), 0);
    // Three bytes that are no picture carry no EXIF data, which leaves the sidecar and the file
    // time as sources.
    std::vector<std::uint8_t> bytes = {1, 2, 3};
    auto md = read_metadata(pic, bytes);
    ASSERT_TRUE(md);
    EXPECT_EQ(md->taken_at, 1500000000);

    // A last write time before 1970 is raised to 0 instead of being passed on as -100.
    struct timeval before_epoch[2] = {{-100, 0}, {-100, 0}};
    ASSERT_EQ(utimes(pic.c_str(), before_epoch), 0);
    EXPECT_EQ(read_metadata(pic, bytes)->taken_at, 0);

    // The sidecar's time now wins over the file's, and its latitude is taken over even though no
    // longitude comes with it.
    ingest_test::write_text(dir / "b.json", R"({"photoTakenTime":{"timestamp":"77"},"geoData":{"latitude":1.5}})");
    auto with_sc = read_metadata(pic, bytes);
    ASSERT_TRUE(with_sc);
    EXPECT_EQ(with_sc->taken_at, 77);
    EXPECT_EQ(with_sc->lat, 1.5);

    // The bytes are in hand and there is no sidecar, so the time has to come from the file itself;
    // as that is gone, the result is an I/O error and not a made-up time.
    auto missing = read_metadata_with_sidecar(dir / "gone.png", bytes, std::nullopt);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "io error on " + (dir / "gone.png").string() + ": No such file or directory");
}

}  // namespace
