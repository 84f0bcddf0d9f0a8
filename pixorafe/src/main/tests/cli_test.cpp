// The program end to end without an AVIF encoder: FFMPEG names a missing program, so pictures get their
// placeholder and size but no encodes.

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "cli_support.hpp"
#include "pixorafe/sync/replica/sync_pass.hpp"
#include "pixoraserver_repo/util.hpp"

namespace {

using cli_test::lines;
using cli_test::run_pixorafe;
using ingest_test::Bytes;
using ingest_test::TempDir;

// The user name here is what later shows up as owner "tester" and scope "user/tester" in the
// library rows. The map is const and shared, so a test that needs another variable copies it
// first. Tests of the fallbacks pass a map of their own instead.
const std::map<std::string, std::string> kEnv = {{"FFMPEG", "/nonexistent/ffmpeg"}, {"PIXORA_USER", "tester"}};

// Gives the SHA-256 in hex, the form the library keeps in orig_hash and uses as the file name
// under blobs/orig, so tests can compare a picture's bytes with both.
std::string sha(const Bytes& b) {
    return pixoraserver::repo::blobs::sha256_hex(std::span<const unsigned char>(b.data(), b.size()));
}

// Builds an EXIF block with make, model, orientation, capture time and, when asked for, a UTC
// offset and a position. A null `offset` leaves the offset tag out altogether. The model already
// begins with the make, and the folder test expects the camera "Acme X1", so the make must not be
// put in front a second time.
Bytes exif(std::uint16_t orientation, const char* when, const char* offset, bool gps) {
    ingest_test::TiffBuilder t;
    t.ascii(ingest_test::TiffBuilder::Ifd0, 0x010F, "Acme").ascii(ingest_test::TiffBuilder::Ifd0, 0x0110, "Acme X1");
    t.shorts(ingest_test::TiffBuilder::Ifd0, 0x0112, {orientation});
    t.ascii(ingest_test::TiffBuilder::Exif, 0x9003, when);
    if (offset) t.ascii(ingest_test::TiffBuilder::Exif, 0x9011, offset);
    // Each coordinate is degrees, minutes and seconds as numerator/denominator pairs, with the
    // hemisphere in a tag of its own. 52 degrees 30 minutes N gives 52.5. 1 degree 15 minutes W
    // gives -1.25, the sign coming only from the "W".
    if (gps)
        t.ascii(ingest_test::TiffBuilder::Gps, 1, "N")
            .rationals(ingest_test::TiffBuilder::Gps, 2, {{52, 1}, {30, 1}, {0, 1}})
            .ascii(ingest_test::TiffBuilder::Gps, 3, "W")
            .rationals(ingest_test::TiffBuilder::Gps, 4, {{1, 1}, {15, 1}, {0, 1}});
    return t.build();
}

// Answers -1 both when the replica does not open and when the count fails, so a check for 0 cannot
// pass by mistake on a replica that could not be read.
std::int64_t outbox_len(const std::filesystem::path& replica_file) {
    auto r = pixorafe::sync::replica::open_replica(replica_file);
    if (!r) return -1;
    auto n = pixorafe::sync::replica::outbox_len(*r);
    return n ? *n : -1;
}

TEST(Cli, ArgumentErrors) {
    struct Case {
        std::vector<std::string> args;
        // The whole of stderr, compared exactly, including the final line feed. In the escape case
        // the argument holds a real ESC byte, while the expected text holds the four characters
        // \x1b.
        std::string err;
    } cases[] = {
        {{"--frobnicate"}, "error: unknown argument: --frobnicate\n"},
        {{"--x\x1b[2J"}, "error: unknown argument: --x\\x1b[2J\n"},
        // The program's own two-line text keeps its line feed.
        {{"login"},
         "error: usage: pixorafe login <server-url> <username> [--device NAME]\n"
         "       pixorafe login --passkey <server-url>\n"},
        {{"login", "--passkey", "http://x", "extra"}, "error: usage: pixorafe login --passkey <server-url>\n"},
        {{"LOGIN"}, "error: unknown argument: LOGIN\n"},
        {{"--server", "http://x"}, "error: --server and --token go together\n"},
        {{"--server", "http://x", "--token"}, "error: --server and --token go together\n"},
        {{"import"}, "error: usage: pixorafe import <folder-or-zip> [--data-dir DIR]\n"},
        {{"import", "--data-dir"}, "error: usage: pixorafe import <folder-or-zip> [--data-dir DIR]\n"},
        {{"import", "--data-dir", "/tmp/x"}, "error: usage: pixorafe import <folder-or-zip> [--data-dir DIR]\n"},
    };
    // Argument errors leave stdout empty, so a script reading the output never takes an error for
    // a result. The first argument labels a failure, so each case needs at least one.
    for (const auto& c : cases) {
        auto o = run_pixorafe(c.args, kEnv);
        EXPECT_EQ(o.status, 1) << c.args[0];
        EXPECT_EQ(o.err, c.err);
        EXPECT_EQ(o.out, "");
    }
    // The arguments are valid here, so the run gets as far as the password prompt and then the
    // connection. The prompt goes to stderr ahead of the error, and only the start is compared,
    // which leaves the wording of the network failure open.
    auto login = run_pixorafe({"login", "http://x", "ann"}, kEnv);
    EXPECT_EQ(login.status, 1);
    EXPECT_TRUE(login.err.starts_with("password for ann: \nerror: offline: ")) << login.err;
    auto run = run_pixorafe({"--tui"}, kEnv);
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(run.err.starts_with("error: ")) << run.err;
}

// An unusable source ends the whole import with status 1. That differs from one undecodable
// picture inside a good source, which is counted as failed while the run still exits with 0.
TEST(Cli, BadImportSources) {
    TempDir dir;
    auto data = (dir / "data").string();
    auto missing = run_pixorafe({"import", (dir / "nope").string(), "--data-dir", data}, kEnv);
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "error: io error on " + (dir / "nope").string() + ": No such file or directory\n");
    EXPECT_EQ(missing.out, "");

    // The text starts with the letters of a zip signature but has no archive structure behind
    // them. Only the "error: zip: " prefix is compared, so the reader's own wording may change.
    ingest_test::write_text(dir / "broken.zip", "PK but not really an archive");
    auto broken = run_pixorafe({"import", (dir / "broken.zip").string(), "--data-dir", data}, kEnv);
    EXPECT_EQ(broken.status, 1);
    EXPECT_TRUE(broken.err.starts_with("error: zip: ")) << broken.err;

    ingest_test::write_text(dir / "src" / "secret.jpg", "x");
    // The folder is passed as $0 rather than pasted into the script, so its path needs no quoting
    // of its own. The archive lands beside `src`, in `dir`. The result is asserted because without
    // an archive the next run would fail for a missing file and not for encryption.
    ASSERT_EQ(ingest_test::run({"sh", "-c", "cd \"$0\" && zip -q -P pw ../locked.zip secret.jpg", (dir / "src").string()}), 0);
    auto locked = run_pixorafe({"import", (dir / "locked.zip").string(), "--data-dir", data}, kEnv);
    EXPECT_EQ(locked.status, 1);
    EXPECT_TRUE(locked.err.starts_with("error: zip: ") && locked.err.find("encrypted") != std::string::npos) << locked.err;
}

// Names are outside input: their control characters (ESC, BEL, a newline, C1's CSI) must reach the
// terminal escaped, in the success lines, the failure lines and the final error alike.
TEST(Cli, ControlCharactersOfNamesArePrintedEscaped) {
    TempDir dir;
    auto src = dir / "pics";
    // The last literal is split because a hex escape takes every hex digit that follows: written
    // in one piece, \x9b would swallow the "1" of "1m.jpg". The bytes C2 9B are the UTF-8 form of
    // U+009B, the one-character CSI.
    const std::string good = "title\x1b]0;pwned\x07.png", bad = "clear\x1b[2J\nFAKE done\xc2\x9b" "1m.jpg";
    ingest_test::write_file(src / good, ingest_test::make_picture("png", 8, 8, "red"));
    ingest_test::write_text(src / bad, "\xFF\xD8\xFF not a jpeg");
    auto data = (dir / "data").string();
    auto o = run_pixorafe({"import", src.string(), "--data-dir", data}, kEnv);
    ASSERT_EQ(o.status, 0) << o.err;
    for (const std::string* text : {&o.out, &o.err}) {
        for (std::size_t i = 0; i < text->size(); ++i) {
            // The cast matters where char is signed: a UTF-8 byte such as 0xC2 would otherwise be
            // negative and fail the check for bytes below 0x20.
            const auto b = static_cast<unsigned char>((*text)[i]);
            EXPECT_TRUE((b >= 0x20 && b != 0x7F) || b == '\n') << "byte " << int(b) << " in " << *text;
            // In UTF-8 the C1 controls U+0080 to U+009F are C2 followed by 80 to 9F. C2 9B is
            // therefore rejected, while C2 A0, a no-break space, would pass.
            if (b == 0xC2 && i + 1 < text->size()) {
                EXPECT_GT(static_cast<unsigned char>((*text)[i + 1]), 0x9F) << *text;
            }
        }
    }
    auto out = lines(o.out);
    // The found line, one imported line and the done line. A line feed printed raw from a name
    // would raise the count, so this and the one-line check on stderr also guard against forged
    // lines.
    ASSERT_EQ(out.size(), 3u) << o.out;
    EXPECT_EQ(out[1], "  imported " + src.string() + "/title\\x1b]0;pwned\\x07.png");
    ASSERT_EQ(lines(o.err).size(), 1u) << o.err;
    // The line feed comes out as \x0a, and the two bytes C2 9B as a single \x9b: the escape names
    // the character, not its separate UTF-8 bytes.
    EXPECT_TRUE(o.err.starts_with("  FAILED " + src.string() + "/clear\\x1b[2J\\x0aFAKE done\\x9b1m.jpg (media: ")) << o.err;

    // An error that ends the import names its path escaped too.
    auto missing = run_pixorafe({"import", (dir / "gone\x1b[31m").string(), "--data-dir", data}, kEnv);
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "error: io error on " + (dir / "gone").string() + "\\x1b[31m: No such file or directory\n");
}

// An import works in "pixorafe-import-<pid>" of the private directory and removes it when done; what a
// killed import left there (its process gone) is removed by the next one, while a running one's stays.
TEST(Cli, ScratchDirectoriesOfEndedImportsAreRemoved) {
    TempDir dir;
    auto runtime = dir / "run";
    std::filesystem::create_directories(runtime / "pixora");
    // Sets both levels to 0700 explicitly, since create_directories applies the umask and could
    // leave them open to others, which would not be a private runtime directory.
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    std::filesystem::permissions(runtime / "pixora", std::filesystem::perms::owner_all);
    // Makes a process id that belonged to a real process and is now gone. The child leaves through
    // _exit so that it runs none of the test program's exit handlers, and waitpid must follow
    // because an unreaped child still holds its id.
    pid_t dead = ::fork();
    if (dead == 0) ::_exit(0);
    int status = 0;
    ::waitpid(dead, &status, 0);
    auto killed = runtime / "pixora" / fmt::format("pixorafe-import-{}", dead);
    ingest_test::write_text(killed / "pixorafe-ingest-scratch" / "left.avif", "half an encode");
    // The test's own id stands in for an import still at work, as this process outlives the run
    // below.
    auto running = runtime / "pixora" / fmt::format("pixorafe-import-{}", ::getpid());
    std::filesystem::create_directories(running);

    auto src = dir / "pics";
    ingest_test::write_file(src / "a.png", ingest_test::make_picture("png", 8, 8, "red"));
    auto env = kEnv;
    env["XDG_RUNTIME_DIR"] = runtime.string();
    auto o = run_pixorafe({"import", src.string(), "--data-dir", (dir / "data").string()}, env);
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_FALSE(std::filesystem::exists(killed));
    EXPECT_TRUE(std::filesystem::exists(running));
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(runtime / "pixora")) left.push_back(e.path().filename());
    // The exact list also shows that the finished import took away its own scratch directory, not
    // just the dead one's.
    EXPECT_EQ(left, std::vector<std::string>{running.filename()});
}

// A large original's staging file that a killed import left is removed by a later import once
// it is a week old; a younger one may be another import's, still writing.
TEST(Cli, ImportRemovesWeekOldStagingFiles) {
    TempDir dir;
    auto data = dir / "data";
    // The names have 64 characters from the hex alphabet, the shape of a SHA-256 name.
    auto old_file = data / "staging" / "orig" / std::string(64, 'a');
    auto young_file = data / "staging" / "orig" / std::string(64, 'b');
    ingest_test::write_text(old_file, "half an original");
    ingest_test::write_text(young_file, "half an original");
    // Eight days puts this file a day past the limit. The other keeps the time it was just
    // written, so age is the only thing that tells the two apart.
    std::filesystem::last_write_time(old_file,
                                     std::filesystem::file_time_type::clock::now() - std::chrono::hours(8 * 24));
    auto src = dir / "pics";
    ingest_test::write_file(src / "a.png", ingest_test::make_picture("png", 8, 8, "red"));
    auto o = run_pixorafe({"import", src.string(), "--data-dir", data.string()}, kEnv);
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_FALSE(std::filesystem::exists(old_file));
    EXPECT_TRUE(std::filesystem::exists(young_file));
}

TEST(Cli, ImportsAFolderThenSkipsItAndSyncsTheLibrary) {
    TempDir dir;
    auto src = dir / "pics";
    // Orientation 6 means a quarter turn, so the 64x48 picture must be stored as 48 wide and 64
    // high. The local time 10:00 at +02:00 is 08:00 UTC, which is 1622534400, with an offset of
    // 120 minutes.
    Bytes jpg = ingest_test::jpeg_with_exif(ingest_test::make_picture("jpg", 64, 48, "red"),
                                            exif(6, "2021:06:01 10:00:00", "+02:00", true));
    Bytes png = ingest_test::png_with_exif(ingest_test::make_picture("png", 40, 30, "blue"),
                                           exif(1, "2020:01:02 03:04:05", "-05:00", false));
    ingest_test::write_file(src / "a.jpg", jpg);
    ingest_test::write_file(src / "b" / "c.png", png);
    // The first three bytes are a JPEG signature, so the file counts as a picture and fails only
    // when decoded. That makes three files found: this one, a.jpg and c.png. The text file is not
    // counted.
    ingest_test::write_text(src / "bad.jpg", "\xFF\xD8\xFF not a jpeg");
    ingest_test::write_text(src / "notes.txt", "hello");
    // A pipe named like a picture and links to files and folders: passed over without waiting.
    ASSERT_EQ(mkfifo((src / "pipe.jpg").c_str(), 0600), 0);
    std::filesystem::create_symlink(src / "a.jpg", src / "link.jpg");
    // This link leads back to the folder being imported. A walk that followed it would find the
    // same pictures again below "loop", and the count of 3 would not hold.
    std::filesystem::create_directory_symlink(src, src / "b" / "loop");
    auto data = dir / "data";

    auto first = run_pixorafe({"import", src.string(), "--data-dir", data.string()}, kEnv);
    ASSERT_EQ(first.status, 0) << first.err;
    auto out = lines(first.out);
    ASSERT_EQ(out.size(), 4u) << first.out;
    EXPECT_EQ(out[0], "found 3 files");
    // The two success lines are sorted before comparing, so the test does not depend on the order
    // in which the pictures finish.
    std::vector<std::string> imported(out.begin() + 1, out.begin() + 3);
    std::sort(imported.begin(), imported.end());
    EXPECT_EQ(imported, (std::vector<std::string>{"  imported " + (src / "a.jpg").string(),
                                                  "  imported " + (src / "b" / "c.png").string()}));
    EXPECT_EQ(out[3], "done: 2 imported, 0 skipped, 1 failed");
    EXPECT_TRUE(first.err.starts_with("  FAILED " + (src / "bad.jpg").string() + " (media: jpeg decode failed: "))
        << first.err;
    EXPECT_TRUE(first.err.ends_with(")\n")) << first.err;
    EXPECT_EQ(lines(first.err).size(), 1u);

    auto items = cli_test::library_items(data / "library.sqlite");
    ASSERT_EQ(items.size(), 2u);
    const auto& a = items[0];  // ordered by file name
    const auto& c = items[1];
    EXPECT_EQ(a.filename, "a.jpg");
    EXPECT_EQ(a.owner, "tester");
    EXPECT_EQ(a.scope, "user/tester");
    EXPECT_EQ(a.kind, "photo");
    EXPECT_EQ(a.orig_hash, sha(jpg));
    EXPECT_EQ(a.taken_at, 1622534400);
    EXPECT_EQ(a.tz_offset_min, 120);
    EXPECT_EQ(a.width, 48);
    EXPECT_EQ(a.height, 64);
    EXPECT_EQ(a.lat, 52.5);
    EXPECT_EQ(a.lon, -1.25);
    EXPECT_EQ(a.camera, "Acme X1");
    EXPECT_EQ(c.filename, "c.png");
    // 1577934245 is 03:04:05 read as UTC. At -05:00 the real moment is five hours later, so the
    // offset is added, not subtracted.
    EXPECT_EQ(c.taken_at, 1577934245 + 5 * 3600);
    EXPECT_EQ(c.tz_offset_min, -300);
    EXPECT_EQ(c.width, 40);
    EXPECT_EQ(c.height, 30);
    EXPECT_TRUE(std::filesystem::exists(data / "blobs" / "orig" / a.orig_hash));
    EXPECT_TRUE(std::filesystem::exists(data / "blobs" / "orig" / c.orig_hash));
    // An empty outbox means that no imported row is still waiting to be pushed to the library.
    EXPECT_EQ(outbox_len(data / "replica.sqlite"), 0);
    // The replica holds the same rows as the library.
    {
        // The block ends the life of this handle, so the test no longer holds the replica open
        // when the second import runs.
        auto r = pixorafe::sync::replica::open_replica(data / "replica.sqlite");
        ASSERT_TRUE(r);
        auto rows = pixorafe::sync::replica::load_table_rows(*r, pixorafe::sync::replica::SyncTable::Items);
        ASSERT_TRUE(rows);
        std::set<std::pair<std::string, std::string>> in_replica, in_library;
        for (const auto& row : *rows) {
            const auto* item = row.get_if<pixorafe::sync::replica::ItemRow>();
            ASSERT_NE(item, nullptr);
            in_replica.emplace(item->id, item->orig_hash);
            EXPECT_GT(item->rev, 0);  // pulled back with the revision the library gave it
        }
        for (const auto& i : items) in_library.emplace(i.id, i.orig_hash);
        EXPECT_EQ(in_replica, in_library);
    }

    // Duplicates are recognised by the hash of the original. The broken picture left no item
    // behind, so it is tried again and fails again instead of being skipped.
    auto second = run_pixorafe({"import", src.string(), "--data-dir", data.string()}, kEnv);
    ASSERT_EQ(second.status, 0) << second.err;
    auto again = lines(second.out);
    ASSERT_EQ(again.size(), 4u);
    EXPECT_EQ(again[0], "found 3 files");
    for (int i = 1; i <= 2; ++i) EXPECT_TRUE(again[i].starts_with("  skipped ") && again[i].ends_with(" (duplicate orig_hash)"));
    EXPECT_EQ(again[3], "done: 0 imported, 2 skipped, 1 failed");
    EXPECT_EQ(cli_test::library_items(data / "library.sqlite").size(), 2u);
}

TEST(Cli, TakeoutArchiveWithSidecars) {
    TempDir dir;
    auto src = dir / "export";
    Bytes one = ingest_test::make_picture("jpg", 30, 20, "red");
    Bytes two = ingest_test::make_picture("png", 20, 30, "blue");
    ingest_test::write_file(src / "Takeout" / "Google Photos" / "Trip" / "IMG_0001.jpg", one);
    // These pictures are made without EXIF, so the time and place checked below come from the
    // sidecar. The timestamp is a string of seconds: "1262304000" is midnight UTC on 1 January
    // 2010.
    ingest_test::write_text(src / "Takeout" / "Google Photos" / "Trip" / "IMG_0001.jpg.json",
                            R"({"title":"IMG_0001.jpg","photoTakenTime":{"timestamp":"1262304000"},)"
                            R"("geoData":{"latitude":45.5,"longitude":-73.5}})");
    ingest_test::write_file(src / "Takeout" / "Google Photos" / "Trip" / "IMG_0002.png", two);
    // The second sidecar uses the longer suffix and has neither title nor position. It must still
    // be matched by file name, and its missing position must give no latitude rather than 0.
    ingest_test::write_text(src / "Takeout" / "Google Photos" / "Trip" / "IMG_0002.png.supplemental-metadata.json",
                            R"({"photoTakenTime":{"timestamp":"1262390400"}})");
    auto zip = dir / "takeout-001.zip";
    // Changing into the folder first makes the entry names start with "Takeout/", which the "!/"
    // paths in the expected output rely on.
    ASSERT_EQ(ingest_test::run({"sh", "-c", "cd \"$0\" && zip -q -r \"$1\" Takeout", src.string(), zip.string()}), 0);
    auto data = dir / "data";
    auto o = run_pixorafe({"import", zip.string(), "--data-dir", data.string()}, kEnv);
    ASSERT_EQ(o.status, 0) << o.err;
    auto out = lines(o.out);
    ASSERT_EQ(out.size(), 4u) << o.out;
    EXPECT_EQ(out[0], "found 2 files");
    EXPECT_EQ(out[1], "  imported " + zip.string() + "!/Takeout/Google Photos/Trip/IMG_0001.jpg");
    EXPECT_EQ(out[2], "  imported " + zip.string() + "!/Takeout/Google Photos/Trip/IMG_0002.png");
    EXPECT_EQ(out[3], "done: 2 imported, 0 skipped, 0 failed");
    auto items = cli_test::library_items(data / "library.sqlite");
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].taken_at, 1262304000);
    EXPECT_EQ(items[0].lat, 45.5);
    EXPECT_EQ(items[0].lon, -73.5);
    EXPECT_EQ(items[0].orig_hash, sha(one));
    EXPECT_EQ(items[1].taken_at, 1262390400);
    EXPECT_EQ(items[1].lat, std::nullopt);
    EXPECT_EQ(outbox_len(data / "replica.sqlite"), 0);

    auto again = run_pixorafe({"import", zip.string(), "--data-dir", data.string()}, kEnv);
    EXPECT_EQ(lines(again.out).back(), "done: 0 imported, 2 skipped, 0 failed");
}

TEST(Cli, EntryCapUnderTheDefaultLimits) {
    TempDir dir;
    std::vector<ingest_test::RawZipEntry> entries;
    // Text entries are not pictures, so nothing is found, yet they count towards the cap. The
    // first archive must be written before the extra entry is added, since both are built from the
    // same list: 20000 passes and 20001 is refused.
    for (int i = 0; i < 20000; ++i) entries.push_back(ingest_test::zip_stored(fmt::format("n/{}.txt", i), Bytes{'x'}));
    ingest_test::write_file(dir / "20000.zip", ingest_test::build_zip(entries));
    entries.push_back(ingest_test::zip_stored("one-more.txt", Bytes{'y'}));
    ingest_test::write_file(dir / "20001.zip", ingest_test::build_zip(entries, true));
    auto data = (dir / "data").string();
    auto ok = run_pixorafe({"import", (dir / "20000.zip").string(), "--data-dir", data}, kEnv);
    EXPECT_EQ(ok.status, 0) << ok.err;
    EXPECT_EQ(ok.out, "found 0 files\ndone: 0 imported, 0 skipped, 0 failed\n");
    auto over = run_pixorafe({"import", (dir / "20001.zip").string(), "--data-dir", data}, kEnv);
    EXPECT_EQ(over.status, 1);
    EXPECT_EQ(over.err, "error: zip: zip has 20001 entries, cap is 20000\n");
    // The refusal comes before the "found" line, so an archive over the cap is not imported in
    // part.
    EXPECT_EQ(over.out, "");
}

TEST(Cli, DefaultDataDirectoryAndUser) {
    TempDir dir;
    ingest_test::write_file(dir / "one.png", ingest_test::make_picture("png", 8, 8));
    // Empty values remove PIXORA_USER and PIXORA_DATA_DIR even if the caller's shell sets them, so
    // the program has to fall back on USER for the name and on .pixora under HOME for the data.
    // The source is a single picture rather than a folder.
    auto o = run_pixorafe({"import", (dir / "one.png").string()},
                          {{"FFMPEG", "/nonexistent/ffmpeg"}, {"PIXORA_USER", ""}, {"PIXORA_DATA_DIR", ""},
                           {"HOME", (dir / "home").string()}, {"USER", "someone"}});
    ASSERT_EQ(o.status, 0) << o.err;
    auto items = cli_test::library_items(dir / "home" / ".pixora" / "library.sqlite");
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].owner, "someone");
    EXPECT_EQ(items[0].scope, "user/someone");
}

// The library, the replica and the blobs are the user's own: a permissive umask in the
// caller's shell must not make them readable by other accounts on the machine.
TEST(Cli, DataDirectoryIsPrivateUnderAPermissiveUmask) {
    TempDir dir;
    ingest_test::write_file(dir / "one.png", ingest_test::make_picture("png", 8, 8));
    // The umask belongs to the process and is inherited by the program started below. It is put
    // back before the first assertion, because a failing ASSERT returns at once and would leave it
    // changed for later tests.
    const mode_t old = ::umask(022);
    auto o = run_pixorafe({"import", (dir / "one.png").string()},
                          {{"FFMPEG", "/nonexistent/ffmpeg"}, {"PIXORA_USER", "ann"}, {"PIXORA_DATA_DIR", ""},
                           {"HOME", (dir / "home").string()}, {"XDG_DATA_HOME", ""}});
    ::umask(old);
    ASSERT_EQ(o.status, 0) << o.err;
    const auto data = dir / "home" / ".pixora";
    ASSERT_TRUE(std::filesystem::exists(data / "library.sqlite"));
    std::string open_to_others;
    // Collects each offending path with its mode, so one failure lists them all. An ASSERT in here
    // leaves only the lambda, not the test.
    auto check = [&](const std::filesystem::path& p) {
        struct stat st {};
        ASSERT_EQ(::lstat(p.c_str(), &st), 0) << p;
        // 077 covers the group and other bits: 0644 leaves 044 and is reported, while 0600 and
        // 0700 leave 0.
        if ((st.st_mode & 077) != 0) open_to_others += fmt::format("{} {:o}\n", p.string(), st.st_mode & 0777);
    };
    // The iterator does not visit its own starting directory, so the home directory, which the
    // program had to create, is checked separately.
    check(dir / "home");
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir / "home")) check(e.path());
    EXPECT_EQ(open_to_others, "");
}

// A library made by an older release under the caller's umask stays open to other accounts after
// the upgrade. The next import closes the data directory itself, which shuts everything inside
// away, and changes nothing else: not the files in it, not the folder imported. One owned by
// another account is used as it is.
TEST(Cli, DataDirectoryOfAnOlderReleaseIsClosedToOthers) {
    struct Case {
        const char* what;
        bool foreign;
        mode_t want;
    };
    const Case cases[] = {{"own", false, 0700}, {"another account's", true, 0755}};
    // Answers mode_t(-1) when stat fails, which equals none of the expected modes, so a missing
    // file fails the comparison.
    auto mode = [](const std::filesystem::path& p) {
        struct stat st {};
        return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : mode_t(-1);
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.foreign && ::geteuid() != 0) continue;  // only root can give a directory away
        TempDir dir;
        const auto photos = dir / "photos";
        const auto data = dir / "data";
        ingest_test::write_file(photos / "one.png", ingest_test::make_picture("png", 8, 8));
        auto first = run_pixorafe({"import", photos.string(), "--data-dir", data.string()}, kEnv);
        ASSERT_EQ(first.status, 0) << first.err;
        // The modes an older release left: the caller's umask 022 throughout.
        ASSERT_EQ(::chmod(data.c_str(), 0755), 0);
        // The iterator leaves out `data` itself, which is why that directory gets its own chmod
        // above.
        for (const auto& e : std::filesystem::recursive_directory_iterator(data))
            ASSERT_EQ(::chmod(e.path().c_str(), e.is_directory() ? 0755 : 0644), 0) << e.path();
        ASSERT_EQ(::chmod(photos.c_str(), 0755), 0);
        if (c.foreign) {
            // Only the directory changes hands, and the files inside keep their owner. The case
            // runs as root, so the import can still write there.
            ASSERT_EQ(::chown(data.c_str(), 65534, 65534), 0);
        }

        // A new picture makes the second import really write to the library, so the unchanged
        // modes below are those of a working run, not of one that skipped everything.
        ingest_test::write_file(photos / "two.png", ingest_test::make_picture("png", 40, 30, "blue"));
        auto again = run_pixorafe({"import", photos.string(), "--data-dir", data.string()}, kEnv);
        ASSERT_EQ(again.status, 0) << again.err;
        EXPECT_EQ(lines(again.out).back(), "done: 1 imported, 1 skipped, 0 failed");
        EXPECT_EQ(fmt::format("{:o}", mode(data)), fmt::format("{:o}", c.want));
        EXPECT_EQ(mode(data / "library.sqlite"), 0644u);
        EXPECT_EQ(mode(data / "replica.sqlite"), 0644u);
        EXPECT_EQ(mode(data / "blobs"), 0755u);
        EXPECT_EQ(mode(photos), 0755u);
    }
}

}  // namespace
