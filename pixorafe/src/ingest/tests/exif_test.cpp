/*
 * Checks what the EXIF reader makes of picture bytes, from whole containers down to single fields.
 * The container tests wrap a sample block in each supported format and expect the same metadata.
 * The field tests build a bare TIFF block through with_fields and pass it to read_exif, often with
 * a sidecar and a fallback time, to show which source wins. The malformed blocks then show that
 * damage costs only the field or block it touches and that decoding stays bounded. The fallbacks
 * and sidecar positions are values the EXIF fields do not hold, so a result shows where it came
 * from.
 */
#include <gtest/gtest.h>

#include <functional>

#include "pixorafe/ingest/exif.hpp"
#include "test_support.hpp"

namespace {

using namespace pixorafe::ingest;
using ingest_test::Bytes;
using ingest_test::TiffBuilder;

// A minimal JPEG head (SOI, APP0 JFIF) and end; the EXIF reader only walks the markers.
Bytes tiny_jpeg() {
    // The APP0 length 0x0010 is 16: its own two bytes and the 14 that follow. A wrong length would
    // send a marker walk astray.
    Bytes b = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0};
    // A start of scan with an empty header (length 2), one data byte, then the end marker.
    Bytes tail = {0xFF, 0xDA, 0x00, 0x02, 0x00, 0xFF, 0xD9};
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
}

// A 1 by 1 PNG with an empty IDAT: enough for a reader that steps from chunk to chunk, though it
// holds no pixels. Unwrapped, it also serves as a picture without EXIF.
Bytes tiny_png() {
    Bytes b = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R',
               0, 0, 0, 1, 0, 0, 0, 1, 8, 6, 0, 0, 0, 0x1F, 0x15, 0xC4, 0x89,
               0, 0, 0, 0, 'I', 'D', 'A', 'T', 0x35, 0xAF, 0x06, 0x1E,
               0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82};
    return b;
}

struct ContainerCase {
    const char* name;
    Bytes bytes;
};

// The parameter is an index into containers(), so that the byte blocks are built when a test runs
// and not while tests are registered.
class ExifContainers : public ::testing::TestWithParam<int> {};

// Both byte orders are spread over the wrappers, so a container path that assumed one of them
// would fail.
std::vector<ContainerCase> containers() {
    Bytes le = ingest_test::sample_exif(true), be = ingest_test::sample_exif(false);
    return {
        {"tiff little-endian", le},
        {"tiff big-endian", be},
        {"jpeg app1", ingest_test::jpeg_with_exif(tiny_jpeg(), be)},
        {"png exif chunk", ingest_test::png_with_exif(tiny_png(), le)},
        {"webp exif chunk", ingest_test::webp_with_exif(le)},
        {"heif item in mdat", ingest_test::heif_with_exif(be, false)},
        {"heif item in idat", ingest_test::heif_with_exif(le, true)},
    };
}

TEST_P(ExifContainers, ReadsThePrimaryImageFields) {
    auto c = containers()[static_cast<std::size_t>(GetParam())];
    SCOPED_TRACE(c.name);
    ImportMetadata md = exif::read_exif(c.bytes, std::nullopt, 42);
    // 2021-06-01 10:00:00 at +02:00 is 08:00:00 UTC.
    EXPECT_EQ(md.taken_at, 1622534400);
    EXPECT_EQ(md.tz_offset_min, 120);
    EXPECT_EQ(md.orientation, 6);
    EXPECT_FALSE(md.mirror);
    EXPECT_EQ(md.quarter_turns, 1);
    ASSERT_TRUE(md.lat && md.lon);
    EXPECT_DOUBLE_EQ(*md.lat, -48.5);
    // 8 degrees, 30 minutes and 36 seconds: 8 + 0.5 + 0.01 = 8.51.
    EXPECT_DOUBLE_EQ(*md.lon, 8.0 + 30.0 / 60 + 36.0 / 3600);
    EXPECT_EQ(md.camera, "Acme X1");
    // The size comes from the EXIF fields, not from the container: the PNG around the same block
    // is 1 by 1.
    EXPECT_EQ(md.width, 4000u);
    EXPECT_EQ(md.height, 3000u);
}

// The range stops before 7, the length of containers(). A new container is tested only once this
// number grows with it, and a number too large would index past the end.
INSTANTIATE_TEST_SUITE_P(AllContainers, ExifContainers, ::testing::Range(0, 7));

// Default metadata but for the time. Comparing the whole struct with it shows that no other field
// was set.
ImportMetadata only_time(std::int64_t t) {
    ImportMetadata md;
    md.taken_at = t;
    return md;
}

// A bare TIFF block is itself a form read_exif accepts, so no container is needed. The fallback
// 777 marks a time that came from neither EXIF nor sidecar.
ImportMetadata with_fields(const std::function<void(TiffBuilder&)>& fill,
                           const std::optional<TakeoutSidecar>& sidecar = std::nullopt, std::int64_t fallback = 777) {
    TiffBuilder t;
    fill(t);
    return exif::read_exif(t.build(), sidecar, fallback);
}

// The time object is there even when ts is empty, which tests a sidecar whose timestamp is
// missing. The position is added if at least one coordinate is given.
TakeoutSidecar sidecar(std::optional<std::string> ts, std::optional<double> lat = std::nullopt,
                       std::optional<double> lon = std::nullopt) {
    TakeoutSidecar s;
    s.photoTakenTime = TakeoutTime{std::move(ts)};
    if (lat || lon) s.geoData = TakeoutGeo{lat, lon};
    return s;
}

// The time is the wall clock less the offset: 01:00 at +01:00 is 3600 - 3600 = 0, and at -01:30 it
// is 3600 + 5400 = 9000. With no usable offset the clock is read as UTC and the offset stays
// empty, not 0. Times before 1970 are negative and valid.
TEST(ExifTime, OffsetsAndWallClock) {
    struct Case {
        const char* when;
        const char* offset;  // null: no field
        std::int64_t taken_at;
        std::optional<std::int32_t> tz;
    } cases[] = {
        {"1970:01:01 01:00:00", "+01:00", 0, 60},
        {"1970:01:01 01:00:00", nullptr, 3600, std::nullopt},
        {"1970:01:01 01:00:00", "-01:30", 9000, -90},
        {"1970:01:01 01:00:00", "+0100", 3600, std::nullopt},   // no colon: no offset
        {"1970:01:01 01:00:00", "      ", 3600, std::nullopt},  // blank
        {"1969:12:31 23:59:59", nullptr, -1, std::nullopt},
        {"2024:02:29 12:00:00", "+00:00", 1709208000, 0},
        {"2024:02:29 12:00:00extra", nullptr, 1709208000, std::nullopt},  // longer texts are read
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.when);
        auto md = with_fields([&](TiffBuilder& t) {
            t.ascii(TiffBuilder::Exif, 0x9003, c.when);
            if (c.offset) t.ascii(TiffBuilder::Exif, 0x9011, c.offset);
        });
        EXPECT_EQ(md.taken_at, c.taken_at);
        EXPECT_EQ(md.tz_offset_min, c.tz);
    }
}

// The texts fail in different ways: a day that does not exist, hour 24, second 60, blanks, dashes
// for colons, no seconds, and colons with no digits. Each must be refused whole, not rolled over
// to a nearby date. The sidecar's time is then used, and the fallback only if there is none.
TEST(ExifTime, InvalidDatesFallBackToSidecarThenFallback) {
    for (const char* bad : {"2021:02:30 10:00:00", "2021:06:01 24:00:00", "2021:06:01 10:00:60", "                   ",
                            "2021-06-01 10:00:00", "2021:06:01 10:00", "    :  :     :  :  "}) {
        SCOPED_TRACE(bad);
        auto md = with_fields([&](TiffBuilder& t) { t.ascii(TiffBuilder::Exif, 0x9003, bad); });
        EXPECT_EQ(md.taken_at, 777);
        auto md2 = with_fields([&](TiffBuilder& t) { t.ascii(TiffBuilder::Exif, 0x9003, bad); }, sidecar("1600000000"));
        EXPECT_EQ(md2.taken_at, 1600000000);
    }
}

// The sidecar's 100 is already UTC, so the offset is recorded as 5 * 60 + 30 = 330 but not
// subtracted.
TEST(ExifTime, OffsetAppliesWhateverTheTimeSource) {
    auto md = with_fields([](TiffBuilder& t) { t.ascii(TiffBuilder::Exif, 0x9011, "+05:30"); }, sidecar("100"));
    EXPECT_EQ(md.taken_at, 100);
    EXPECT_EQ(md.tz_offset_min, 330);
}

TEST(ExifGps, CoordinatesReferencesAndSidecarPrecedence) {
    // Tags 1 to 4 are latitude reference, latitude, longitude reference and longitude. A null
    // reference or an empty list leaves that field out, which differs from a field that is present
    // but broken.
    auto gps = [](std::vector<std::pair<std::uint32_t, std::uint32_t>> lat, const char* lat_ref,
                  std::vector<std::pair<std::uint32_t, std::uint32_t>> lon, const char* lon_ref) {
        // Captured by value, because the returned function runs after these parameters are gone.
        return [=](TiffBuilder& t) {
            if (lat_ref) t.ascii(TiffBuilder::Gps, 1, lat_ref);
            if (!lat.empty()) t.rationals(TiffBuilder::Gps, 2, lat);
            if (lon_ref) t.ascii(TiffBuilder::Gps, 3, lon_ref);
            if (!lon.empty()) t.rationals(TiffBuilder::Gps, 4, lon);
        };
    };
    auto sc = sidecar("1", 10.0, 20.0);

    // 48 + 30/60 = 48.5, negated for S. Both coordinates are in the EXIF, so the sidecar's 10, 20
    // is ignored.
    auto south = with_fields(gps({{48, 1}, {30, 1}, {0, 1}}, "S", {{2, 1}, {0, 1}, {0, 1}}, "W"), sc);
    EXPECT_EQ(south.lat, -48.5);
    EXPECT_EQ(south.lon, -2.0);

    // A zero denominator drops that coordinate, and the sidecar's position is not used.
    auto zero = with_fields(gps({{48, 1}, {30, 0}, {0, 1}}, "N", {{2, 1}, {0, 1}, {0, 1}}, "E"), sc);
    // Empty and not 10.0: mixing an EXIF longitude with a sidecar latitude would name a place
    // neither source meant.
    EXPECT_EQ(zero.lat, std::nullopt);
    EXPECT_EQ(zero.lon, 2.0);

    // Only the latitude fields: the sidecar gives both.
    auto half = with_fields(gps({{48, 1}, {30, 1}, {0, 1}}, "N", {}, nullptr), sc);
    // Here the longitude fields are absent altogether, so even the good 48.5 gives way and the
    // pair comes from one source.
    EXPECT_EQ(half.lat, 10.0);
    EXPECT_EQ(half.lon, 20.0);

    // A reference longer than one character, or in lower case, leaves the value positive.
    auto refs = with_fields(gps({{1, 1}, {0, 1}, {0, 1}}, "SS", {{1, 1}, {0, 1}, {0, 1}}, "w"));
    EXPECT_EQ(refs.lat, 1.0);
    EXPECT_EQ(refs.lon, 1.0);

    // Fewer than three components.
    auto short_value = with_fields(gps({{1, 1}, {0, 1}}, "N", {{1, 1}, {0, 1}, {0, 1}}, "E"));
    // Degrees and minutes alone are not read as a coordinate with zero seconds.
    EXPECT_EQ(short_value.lat, std::nullopt);
}

// Positions written as SRATIONAL (some phones do) read like RATIONAL unless a number is negative;
// exactly 0/0 is no position, and the sidecar's position stands.
TEST(ExifGps, SignedRationalsAndTheZeroPosition) {
    using SR = std::vector<std::pair<std::int32_t, std::int32_t>>;
    using R = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
    // The sidecar holds 10, 20 in each case, so that pair means the EXIF position was passed over,
    // while an empty value means the EXIF fields were taken as the source but could not be read.
    struct Case {
        const char* what;
        std::function<void(TiffBuilder&)> fields;
        std::optional<double> lat, lon;
    } cases[] = {
        {"srational",
         [](TiffBuilder& t) {
             t.ascii(TiffBuilder::Gps, 1, "N").srationals(TiffBuilder::Gps, 2, SR{{60, 1}, {10, 1}, {30, 1}});
             // 15/10 is 1.5 seconds; the denominator has to be applied.
             t.ascii(TiffBuilder::Gps, 3, "E").srationals(TiffBuilder::Gps, 4, SR{{24, 1}, {56, 1}, {15, 10}});
         },
         60.0 + 10.0 / 60 + 30.0 / 3600, 24.0 + 56.0 / 60 + 1.5 / 3600},
        {"srational south west",
         [](TiffBuilder& t) {
             t.ascii(TiffBuilder::Gps, 1, "S").srationals(TiffBuilder::Gps, 2, SR{{33, 1}, {30, 1}, {0, 1}});
             // The longitude is unsigned while the latitude is signed: the type is judged field by
             // field.
             t.ascii(TiffBuilder::Gps, 3, "W").rationals(TiffBuilder::Gps, 4, R{{70, 1}, {30, 1}, {0, 1}});
         },
         -33.5, -70.5},
        {"negative srational",
         [](TiffBuilder& t) {
             // The sign belongs in the reference letter, so -60 is not taken as south. A negative
             // denominator, as in the longitude, is refused too.
             t.ascii(TiffBuilder::Gps, 1, "N").srationals(TiffBuilder::Gps, 2, SR{{-60, 1}, {0, 1}, {0, 1}});
             t.ascii(TiffBuilder::Gps, 3, "E").srationals(TiffBuilder::Gps, 4, SR{{24, -1}, {0, 1}, {0, 1}});
         },
         std::nullopt, std::nullopt},
        {"zero position",
         [](TiffBuilder& t) {
             t.ascii(TiffBuilder::Gps, 1, "N").rationals(TiffBuilder::Gps, 2, R{{0, 1}, {0, 1}, {0, 1}});
             t.ascii(TiffBuilder::Gps, 3, "E").rationals(TiffBuilder::Gps, 4, R{{0, 1}, {0, 1}, {0, 1}});
         },
         10.0, 20.0},
        {"zero position south west",
         [](TiffBuilder& t) {
             t.ascii(TiffBuilder::Gps, 1, "S").srationals(TiffBuilder::Gps, 2, SR{{0, 1}, {0, 1}, {0, 1}});
             // Negating zero gives -0.0, which compares equal to 0.0, so S and W do not hide the
             // zero position.
             t.ascii(TiffBuilder::Gps, 3, "W").srationals(TiffBuilder::Gps, 4, SR{{0, 1}, {0, 1}, {0, 1}});
         },
         10.0, 20.0},
        {"zero latitude only",
         [](TiffBuilder& t) {
             // Zero in one coordinate is a real place on the equator and is kept; only the pair 0,
             // 0 counts as no position.
             t.ascii(TiffBuilder::Gps, 1, "N").rationals(TiffBuilder::Gps, 2, R{{0, 1}, {0, 1}, {0, 1}});
             t.ascii(TiffBuilder::Gps, 3, "E").rationals(TiffBuilder::Gps, 4, R{{9, 1}, {0, 1}, {0, 1}});
         },
         0.0, 9.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto md = with_fields(c.fields, sidecar("1", 10.0, 20.0));
        EXPECT_EQ(md.lat, c.lat);
        EXPECT_EQ(md.lon, c.lon);
    }
}

// A coordinate past the poles or the antimeridian is no place on Earth: it reads as none, from EXIF
// and from a sidecar alike, while the other coordinate keeps its own value.
TEST(ExifGps, CoordinatesOffTheGlobeAreNone) {
    using R = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
    auto gps = [](R lat, const char* lat_ref, R lon, const char* lon_ref) {
        return [=](TiffBuilder& t) {
            t.ascii(TiffBuilder::Gps, 1, lat_ref).rationals(TiffBuilder::Gps, 2, lat);
            t.ascii(TiffBuilder::Gps, 3, lon_ref).rationals(TiffBuilder::Gps, 4, lon);
        };
    };
    // The limit applies to the sum, not to the degrees alone: 90 degrees and a minute is about
    // 90.017, and 89 degrees with 120 minutes is 91. Exactly 90 and 180 are still on the globe.
    // The sidecar's 10, 20 must not fill the gap a refused coordinate leaves.
    struct Case {
        const char* what;
        std::function<void(TiffBuilder&)> fields;
        std::optional<double> lat, lon;
    } exif_cases[] = {
        {"latitude 95", gps({{95, 1}, {0, 1}, {0, 1}}, "N", {{2, 1}, {0, 1}, {0, 1}}, "E"), std::nullopt, 2.0},
        {"latitude 90 and a minute", gps({{90, 1}, {1, 1}, {0, 1}}, "S", {{2, 1}, {0, 1}, {0, 1}}, "W"),
         std::nullopt, -2.0},
        {"minutes past 90", gps({{89, 1}, {120, 1}, {0, 1}}, "N", {{2, 1}, {0, 1}, {0, 1}}, "E"), std::nullopt,
         2.0},
        {"longitude 200", gps({{48, 1}, {30, 1}, {0, 1}}, "N", {{200, 1}, {0, 1}, {0, 1}}, "W"), 48.5,
         std::nullopt},
        {"the poles and the antimeridian", gps({{90, 1}, {0, 1}, {0, 1}}, "S", {{180, 1}, {0, 1}, {0, 1}}, "E"),
         -90.0, 180.0},
    };
    for (const auto& c : exif_cases) {
        SCOPED_TRACE(c.what);
        auto md = with_fields(c.fields, sidecar("1", 10.0, 20.0));
        EXPECT_EQ(md.lat, c.lat);
        EXPECT_EQ(md.lon, c.lon);
    }

    // Each coordinate is judged by itself: 91.5 is dropped while its 8.5 stays. The limits are
    // included, and -90.0001 is already outside.
    struct SidecarCase {
        double lat, lon;
        std::optional<double> want_lat, want_lon;
    } sidecar_cases[] = {
        {91.5, 8.5, std::nullopt, 8.5},
        {-90.0001, -181.0, std::nullopt, std::nullopt},
        {45.0, 180.5, 45.0, std::nullopt},
        {-90.0, -180.0, -90.0, -180.0},
    };
    for (const auto& c : sidecar_cases) {
        SCOPED_TRACE(testing::Message() << c.lat << "," << c.lon);
        // The picture has no EXIF, so the position can come only from the sidecar.
        auto md = exif::read_exif(tiny_png(), sidecar("1", c.lat, c.lon), 0);
        EXPECT_EQ(md.lat, c.want_lat);
        EXPECT_EQ(md.lon, c.want_lon);
    }
}

// The same through exiftool's own GPS fields in a JPEG made here.
TEST(ExifGps, ExiftoolPositionsOnAndOffTheGlobe) {
    ingest_test::TempDir dir;
    const Bytes base = ingest_test::make_picture("jpg", 8, 8);
    struct Case {
        const char* lat;
        const char* lat_ref;
        const char* lon;
        const char* lon_ref;
        std::optional<double> want_lat, want_lon;
    } cases[] = {
        {"48.5", "S", "2.25", "W", -48.5, -2.25},
        {"95", "N", "2.25", "E", std::nullopt, 2.25},
        {"48.5", "N", "200", "E", 48.5, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.lat << c.lat_ref << " " << c.lon << c.lon_ref);
        const auto file = dir / "gps.jpg";
        // Written afresh for each case, so tags set by the case before cannot linger.
        ingest_test::write_file(file, base);
        // The numbers go in without a sign and the hemisphere as its own tag, so -48.5 can only
        // come from reading the reference.
        ASSERT_EQ(ingest_test::run({"exiftool", "-q", "-overwrite_original", std::string("-GPSLatitude=") + c.lat,
                                    std::string("-GPSLatitudeRef=") + c.lat_ref,
                                    std::string("-GPSLongitude=") + c.lon,
                                    std::string("-GPSLongitudeRef=") + c.lon_ref, file.string()}),
                  0);
        auto md = exif::read_exif(ingest_test::read_file(file), sidecar("1", 10.0, 20.0), 0);
        EXPECT_EQ(md.lat, c.want_lat);
        EXPECT_EQ(md.lon, c.want_lon);
    }
}

// The make is left out when the model already starts with it, compared with case: "Acme" and "Acme
// X1" give "Acme X1", but "acme X1" gets the make in front, and so does a make of "Acme Corp".
// Texts are trimmed first, and a blank one counts as missing.
TEST(ExifCamera, MakeAndModel) {
    struct Case {
        const char* make;
        const char* model;
        std::optional<std::string> camera;
    } cases[] = {
        {"Acme", "Acme X1", "Acme X1"},
        {"Acme Corp", "Acme X1", "Acme Corp Acme X1"},
        {"Acme", "acme X1", "Acme acme X1"},
        {"  Acme  ", "X1 ", "Acme X1"},
        {"Acme", nullptr, "Acme"},
        {nullptr, "X1", "X1"},
        {"   ", nullptr, std::nullopt},
        {nullptr, nullptr, std::nullopt},
    };
    for (const auto& c : cases) {
        auto md = with_fields([&](TiffBuilder& t) {
            // Keeps the directory from being empty in the case with neither make nor model.
            t.shorts(TiffBuilder::Ifd0, 0x0100, {10});
            if (c.make) t.ascii(TiffBuilder::Ifd0, 0x010F, c.make);
            if (c.model) t.ascii(TiffBuilder::Ifd0, 0x0110, c.model);
        });
        EXPECT_EQ(md.camera, c.camera) << (c.make ? c.make : "-") << " / " << (c.model ? c.model : "-");
    }
    // Invalid UTF-8 is no text.
    auto bad = with_fields([](TiffBuilder& t) { t.ascii(TiffBuilder::Ifd0, 0x010F, "Ac\xffme"); });
    EXPECT_EQ(bad.camera, std::nullopt);
}

// Values 1 to 8 split into a mirror flag and quarter turns: 6 is one turn, 3 two, 8 three, and 2,
// 4, 5 and 7 are mirrored. 0 and 9 lie outside the table and read as 1, upright.
TEST(ExifOrientation, TableAndOutOfRangeValues) {
    struct Case {
        std::uint16_t value;
        std::uint8_t orientation;
        bool mirror;
        std::uint8_t turns;
    } cases[] = {{1, 1, false, 0}, {2, 2, true, 0}, {3, 3, false, 2}, {4, 4, true, 2}, {5, 5, true, 1},
                 {6, 6, false, 1}, {7, 7, true, 3}, {8, 8, false, 3}, {0, 1, false, 0}, {9, 1, false, 0}};
    for (const auto& c : cases) {
        auto md = with_fields([&](TiffBuilder& t) { t.shorts(TiffBuilder::Ifd0, 0x0112, {c.value}); });
        EXPECT_EQ(md.orientation, c.orientation) << c.value;
        EXPECT_EQ(md.mirror, c.mirror) << c.value;
        EXPECT_EQ(md.quarter_turns, c.turns) << c.value;
    }
}

TEST(ExifDimensions, PixelDimensionsBeforeImageWidth) {
    auto both = with_fields([](TiffBuilder& t) {
        // The width is given twice, 640 in IFD0 and 4000 in the Exif directory, the height only in
        // IFD0. The choice is made per dimension, hence 4000 by 480, and both integer widths are
        // accepted.
        t.longs(TiffBuilder::Ifd0, 0x0100, {640}).shorts(TiffBuilder::Ifd0, 0x0101, {480});
        t.longs(TiffBuilder::Exif, 0xA002, {4000});
    });
    EXPECT_EQ(both.width, 4000u);
    EXPECT_EQ(both.height, 480u);
}

TEST(ExifMissing, NoExifLeavesDefaultsAndSidecarPosition) {
    Bytes png = tiny_png();
    auto md = exif::read_exif(png, std::nullopt, 1234);
    EXPECT_EQ(md, only_time(1234));

    auto with_sc = exif::read_exif(png, sidecar("99", 0.0, 8.5), 1234);
    EXPECT_EQ(with_sc.taken_at, 99);
    // In a sidecar a single 0.0 already means no value, unlike EXIF, where latitude 0 beside
    // longitude 9 is kept.
    EXPECT_EQ(with_sc.lat, std::nullopt);
    EXPECT_EQ(with_sc.lon, 8.5);

    // The sidecar has a time object but no timestamp in it, so the time falls back to 1234.
    auto zeros = exif::read_exif(png, sidecar(std::nullopt, 0.0, 0.0), 1234);
    EXPECT_EQ(zeros.lat, std::nullopt);
    EXPECT_EQ(zeros.lon, std::nullopt);
    EXPECT_EQ(zeros.taken_at, 1234);
}

TEST(ExifMalformed, BrokenBlocksMeanNoExif) {
    Bytes good = ingest_test::sample_exif();
    std::vector<Bytes> broken;
    broken.emplace_back(good.begin(), good.begin() + 12);  // cut inside IFD0
    Bytes bad_offset = good;
    bad_offset[4] = 0xF0;  // IFD0 beyond the end
    broken.push_back(bad_offset);
    broken.push_back(Bytes{'I', 'I', 42});
    // A JPEG whose APP1 length runs past the end.
    Bytes jpeg = ingest_test::jpeg_with_exif(tiny_jpeg(), good);
    jpeg.resize(30);
    broken.push_back(jpeg);
    // The whole struct is compared, so a broken block may not leave half-read fields behind.
    for (const auto& b : broken) {
        auto md = exif::read_exif(b, std::nullopt, 5);
        EXPECT_EQ(md, only_time(5));
    }
    // A field whose data lies outside the block is left out; the rest still reads.
    TiffBuilder t;
    t.ascii(TiffBuilder::Ifd0, 0x010F, "Acme Corporation").shorts(TiffBuilder::Ifd0, 0x0112, {3});
    Bytes b = t.build();
    // Past the 8-byte header and the 2-byte count, the first entry keeps its data offset after tag
    // (2), type (2) and count (4), at byte 18. Setting two of its bytes to 0xFF points far beyond
    // this small block. It works only because Make has the lower tag and comes first, and because
    // its text is too long to sit in the entry itself.
    b[8 + 2 + 8] = b[8 + 2 + 9] = 0xFF;  // the Make field's data offset
    auto md = exif::read_exif(b, std::nullopt, 5);
    EXPECT_EQ(md.camera, std::nullopt);
    EXPECT_EQ(md.orientation, 3);
}

// A little-endian block whose IFD0 holds Orientation 6 and then `count` fields of `type` that all
// point at the same `data_bytes` bytes after the directory.
Bytes aliased_fields(std::uint16_t type, std::uint32_t values, std::uint16_t count, std::size_t data_bytes,
                     std::uint8_t fill) {
    // Little-endian header with the first directory at byte 8; put32 accordingly writes the low
    // half first.
    Bytes b = {'I', 'I', 42, 0, 8, 0, 0, 0};
    auto put16 = [&](std::uint32_t v) { b.insert(b.end(), {std::uint8_t(v), std::uint8_t(v >> 8)}); };
    auto put32 = [&](std::uint32_t v) { put16(v & 0xFFFF), put16(v >> 16); };
    // Where the shared bytes start: header 8, count 2, 12 for each entry and 4 for the
    // next-directory offset. One aliased field makes two entries and puts them at 38.
    const std::uint32_t fields = count + 1u, data = 8 + 2 + 12 * fields + 4;
    put16(fields);
    // A single SHORT sits in the entry itself, so the value 6 is followed by two bytes of padding.
    put16(0x0112), put16(3), put32(1), put16(6), put16(0);
    // The tags rise from 0x1000 so that the fields are distinct and none replaces another in the
    // map.
    for (std::uint16_t i = 0; i < count; ++i) put16(0x1000u + i), put16(type), put32(values), put32(data);
    // No further directory follows.
    put32(0);
    b.resize(b.size() + data_bytes, fill);
    return b;
}

std::uint64_t decoded_bytes(const std::map<std::uint16_t, exif::Field>& dir) {
    std::uint64_t n = 0;
    for (const auto& [tag, f] : dir) {
        n += f.numbers.size() * sizeof(std::uint32_t) + f.rationals.size() * sizeof(exif::Rational) +
             f.srationals.size() * sizeof(exif::SRational);
        // The string object is counted as well as its text, or a field of a million empty strings
        // would seem to cost nothing.
        for (const auto& s : f.strings) n += sizeof(std::string) + s.size();
    }
    return n;
}

TEST(ExifMalformed, FieldsDecodeToNoMoreThanAFewTimesTheBlock) {
    struct Case {
        const char* name;
        Bytes block;
    };
    const Case cases[] = {
        // 2000 BYTE fields over one 64 KiB region: a quarter of a GiB of numbers in a 90 KiB block.
        {"aliased bytes", aliased_fields(1, 65536, 2000, 65536, 7)},
        {"aliased rationals", aliased_fields(5, 8192, 2000, 65536, 7)},
        // An ASCII field of NULs is one empty string a byte.
        {"nul strings", aliased_fields(2, 1 << 20, 1, 1 << 20, 0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto data = exif::parse_tiff(c.block);
        ASSERT_TRUE(data);
        const std::uint64_t total = decoded_bytes(data->ifd0) + decoded_bytes(data->exif) + decoded_bytes(data->gps);
        // For the aliased bytes the block is 24026 + 65536 = 89562 bytes, so the bound is 782032.
        // One field of 65536 four-byte numbers takes 262144, which leaves room for two of the
        // 2000.
        EXPECT_LE(total, 8 * std::uint64_t(c.block.size()) + 65536);
        // Fields over the budget are left out one by one; the block stays valid and the small
        // field before them still reads.
        EXPECT_EQ(exif::read_exif(c.block, std::nullopt, 5).orientation, 6);
    }
}

// ASCII fields that are left out for the strings they would make still spend the block's budget on
// the scan that found them, so that a directory of such fields over one region cannot scan it
// once a field. Shown by a later field that fits only what the scans leave when they are not paid.
TEST(ExifMalformed, AsciiFieldsLeftOutForTheirStringsStillPayForTheirScan) {
    constexpr std::uint32_t region = 1u << 20;
    constexpr std::uint16_t nul_fields = 5;
    Bytes b = {'I', 'I', 42, 0, 8, 0, 0, 0};
    auto put16 = [&](std::uint32_t v) { b.insert(b.end(), {std::uint8_t(v), std::uint8_t(v >> 8)}); };
    auto put32 = [&](std::uint32_t v) { put16(v & 0xFFFF), put16(v >> 16); };
    const std::uint32_t fields = nul_fields + 2u, data = 8 + 2 + 12 * fields + 4;
    // With 7 entries the data starts at 98, so the budget is 8 * 1048674 + 65536 = 8454928. Five
    // scans of a region take 5242880 and leave 3212048. The later field has 803013 numbers of four
    // bytes, 3212052, just four bytes more than that.
    const std::uint64_t budget = 8 * std::uint64_t{data + region} + 65536;
    // Its numbers fit the whole budget, not what five unpaid scans of the region leave of it.
    const auto later = static_cast<std::uint32_t>((budget - nul_fields * std::uint64_t{region}) / 4 + 1);
    // The later field must lie inside the region; otherwise it would be dropped for its bounds,
    // and its absence would say nothing about the budget.
    ASSERT_LE(later, region);
    put16(fields);
    put16(0x0112), put16(3), put32(1), put16(6), put16(0);
    for (std::uint16_t i = 0; i < nul_fields; ++i) put16(0x1000u + i), put16(2), put32(region), put32(data);
    put16(0x2000), put16(1), put32(later), put32(data);
    put32(0);
    b.resize(b.size() + region, 0);

    auto parsed = exif::parse_tiff(b);
    ASSERT_TRUE(parsed);
    for (std::uint16_t i = 0; i < nul_fields; ++i) EXPECT_FALSE(parsed->ifd0.contains(0x1000u + i));
    // The deciding check: this field would fit if the five scans had cost nothing.
    EXPECT_FALSE(parsed->ifd0.contains(0x2000));
    EXPECT_EQ(exif::read_exif(b, std::nullopt, 5).orientation, 6);
}

// No time limit is set here; a reader that walked each empty extent would show up as a test that
// does not finish. The expected values are those of the container tests, which proves the Exif
// item at the end of the list was reached.
TEST(ExifMalformed, HeifItemsOfEmptyExtentsAreSteppedOver) {
    // Two million items claiming 65535 extents of no bytes each, in a 20 MB box: read extent by
    // extent, a hundred billion steps before the Exif item listed after them is reached.
    Bytes file = ingest_test::heif_with_exif(ingest_test::sample_exif(), true, 2'000'000);
    ImportMetadata md = exif::read_exif(file, std::nullopt, 42);
    EXPECT_EQ(md.taken_at, 1622534400);
    EXPECT_EQ(md.orientation, 6);
    EXPECT_EQ(md.camera, "Acme X1");
}

TEST(ExifText, AsciiTextRules) {
    exif::Field f;
    f.type = exif::FieldType::Ascii;
    // Only the first string counts, trimmed of spaces and tabs.
    f.strings = {"  Acme \t", "second"};
    EXPECT_EQ(exif::ascii_text(f), "Acme");
    f.strings = {};
    EXPECT_EQ(exif::ascii_text(f), std::nullopt);
    f.strings = {"   "};
    EXPECT_EQ(exif::ascii_text(f), std::nullopt);
    // The type decides as well as the content: the same text in a field that is not ASCII gives
    // nothing.
    f.type = exif::FieldType::Undefined;
    f.strings = {"Acme"};
    EXPECT_EQ(exif::ascii_text(f), std::nullopt);
}

}  // namespace
