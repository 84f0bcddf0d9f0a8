// The model download against a scripted server on 127.0.0.1, and one HTTPS case through nginx.

#include <fmt/format.h>

#include "common/process.hpp"
#include "download_fixture.hpp"

namespace {

using namespace vision_test;

using DownloadTest = Fixture;

// The part file holds the first 1000 bytes and the server sends just the other 4000, so the digest
// matches only if the client appends them.
TEST_F(DownloadTest, ResumesWith206AndContentRange) {
    write_all(part(), body.substr(0, 1000));
    server.push({head("206 Partial Content", {"Content-Range: bytes 1000-4999/5000", "Content-Length: 4000"}) +
                 body.substr(1000)});
    ASSERT_TRUE(run()) << run().error().message();
    EXPECT_EQ(read_all(final_path()), body);
    EXPECT_FALSE(fs::exists(part()));
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    // The line breaks on both sides pin the whole header line: the range must be open-ended, and
    // bytes=1000-4999 would not match.
    EXPECT_NE(reqs[0].find("\r\nRange: bytes=1000-\r\n"), std::string::npos) << reqs[0];
    ASSERT_FALSE(calls.empty());
    // Progress counts the resumed bytes too, so even the first report lies above 1000.
    EXPECT_GT(calls.front().first, 1000u);
    EXPECT_EQ(calls.back(), (std::pair<std::uint64_t, std::uint64_t>{5000, 5000}));
}

// The kept bytes are all 'x', unlike the body. A client that appended the 200 answer to them, or
// left them in place, would fail the digest.
TEST_F(DownloadTest, RangeIgnoredRestartsFromZero) {
    write_all(part(), std::string(1000, 'x'));
    server.push({head("200 OK", {"Content-Length: 5000"}) + body});
    ASSERT_TRUE(run());
    EXPECT_EQ(read_all(final_path()), body);
    EXPECT_EQ(calls.back(), (std::pair<std::uint64_t, std::uint64_t>{5000, 5000}));
}

// Without a Content-Range the total has to come from the resumed offset plus the Content-Length:
// 1000 + 4000 = 5000.
TEST_F(DownloadTest, PartialAnswerWithOnlyContentLength) {
    write_all(part(), body.substr(0, 1000));
    server.push({head("206 Partial Content", {"Content-Length: 4000"}) + body.substr(1000)});
    ASSERT_TRUE(run());
    EXPECT_EQ(calls.back(), (std::pair<std::uint64_t, std::uint64_t>{5000, 5000}));
    EXPECT_EQ(read_all(final_path()), body);
}

// With no length header the body ends when the connection closes. An expected size of 0 tells the
// progress callback that the total is unknown, and the digest is what shows the file to be
// complete.
TEST_F(DownloadTest, NoLengthMeansExpectedZeroAndNoTruncationCheck) {
    server.push({head("200 OK", {}) + body});
    ASSERT_TRUE(run());
    ASSERT_FALSE(calls.empty());
    for (auto [d, e] : calls) EXPECT_EQ(e, 0u);
    EXPECT_EQ(calls.back().first, 5000u);
    EXPECT_EQ(read_all(final_path()), body);
}

// One byte over the cap. Only three bytes are really sent, so the failure has to come from the
// announced size; the absent part file and the empty progress list show that nothing was stored.
TEST_F(DownloadTest, AnnouncedTotalOverTheCapFailsBeforeThePartOpens) {
    server.push({head("200 OK", {"Content-Length: 268435457"}) + "abc"});
    auto r = run();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "invalid input: model pack test is 268435457 bytes, over the 268435456 byte cap");
    EXPECT_FALSE(fs::exists(part()));
    EXPECT_TRUE(calls.empty());
}

TEST_F(DownloadTest, AnnouncedTotalAtTheCapPasses) {
    // A sparse partial file right below the cap; the last five bytes complete it. The digest is
    // wrong on purpose: reaching the digest check shows the cap and length checks passed.
    {
        int fd = ::open(part().c_str(), O_CREAT | O_WRONLY, 0600);
        // Five bytes short of the cap of 268435456. ftruncate extends the file without writing out
        // its content, which keeps the test quick.
        ASSERT_EQ(::ftruncate(fd, 268435451), 0);
        ::close(fd);
    }
    server.push({head("206 Partial Content", {"Content-Range: bytes 268435451-268435455/268435456"}) + "12345"});
    // 64 hex digits that are not all zero, because an all-zero digest would be refused as a
    // placeholder before any request.
    auto r = run(std::string(63, '1') + "2");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("invalid input: sha256 mismatch for " + part().string() + ": got "))
        << r.error().message();
    // A total equal to the cap is still accepted, so the limit is inclusive.
    EXPECT_EQ(calls.back(), (std::pair<std::uint64_t, std::uint64_t>{268435456, 268435456}));
    EXPECT_FALSE(fs::exists(part()));  // a partial file that fails its digest starts afresh next time
}

// The answer promises the remaining 4000 bytes but carries 2000, so the message counts 1000 + 2000
// = 3000 of 5000. What was received continues the kept bytes correctly, which is why the part
// stays usable.
TEST_F(DownloadTest, BodyCutShortKeepsThePartForResuming) {
    write_all(part(), body.substr(0, 1000));
    server.push({head("206 Partial Content", {"Content-Range: bytes 1000-4999/5000"}) + body.substr(1000, 2000)});
    auto r = run();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "http error: truncated download for test: got 3000 of 5000 bytes");
    EXPECT_EQ(read_all(part()), body.substr(0, 3000));
    // The next attempt asks for the rest.
    server.push({head("206 Partial Content", {"Content-Range: bytes 3000-4999/5000"}) + body.substr(3000)});
    ASSERT_TRUE(run());
    EXPECT_EQ(read_all(final_path()), body);
    // The new request starts where the cut body ended, not at the first run's offset of 1000.
    EXPECT_NE(server.requests().back().find("Range: bytes=3000-"), std::string::npos);
}

// A chunked body that breaks off has no announced size to compare with, yet the client knows it
// is cut short: the bytes received are kept and the next attempt resumes after them.
TEST_F(DownloadTest, ChunkedBodyCutShortKeepsThePartForResuming) {
    // Chunk sizes are written in hexadecimal: 2000 becomes 7d0 and 3000 becomes bb8.
    const auto hex = [](std::size_t n) { return fmt::format("{:x}", n); };
    // The second chunk announces 3000 bytes and delivers 1000, and the closing zero-size chunk is
    // absent; that is how the client can tell the body is incomplete.
    server.push({head("200 OK", {"Transfer-Encoding: chunked"}) + hex(2000) + "\r\n" + body.substr(0, 2000) + "\r\n" +
                 hex(3000) + "\r\n" + body.substr(2000, 1000)});
    auto r = run();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), VisionError::Kind::Http) << r.error().message();
    ASSERT_TRUE(fs::exists(part()));
    const auto kept = fs::file_size(part());
    // Only the first, complete chunk is sure to be kept. How much of the broken one reaches the
    // file is left open, so the rest of the test works with the measured size.
    EXPECT_GE(kept, 2000u);
    EXPECT_EQ(read_all(part()), body.substr(0, kept));
    server.push({head("206 Partial Content", {fmt::format("Content-Range: bytes {}-4999/5000", kept)}) +
                 body.substr(kept)});
    ASSERT_TRUE(run()) << run().error().message();
    EXPECT_EQ(read_all(final_path()), body);
    EXPECT_NE(server.requests().back().find(fmt::format("Range: bytes={}-", kept)), std::string::npos);
}

// A partial answer from another offset was appended to the bytes already kept: when its body
// also breaks off, with no total announced, what is left is no prefix of the file to resume from.
TEST_F(DownloadTest, ChunkedPartialAnswerFromTheWrongOffsetCutShortRemovesThePart) {
    const auto hex = [](std::size_t n) { return fmt::format("{:x}", n); };
    write_all(part(), body.substr(0, 1000));
    // The range starts at 0 although 1000 bytes are already held, and the star gives no total, so
    // a comparison of sizes cannot reveal the mix-up.
    server.push({head("206 Partial Content", {"Content-Range: bytes 0-4999/*", "Transfer-Encoding: chunked"}) +
                 hex(2000) + "\r\n" + body.substr(0, 2000) + "\r\n" + hex(3000) + "\r\n" + body.substr(2000, 1000)});
    auto r = run();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), VisionError::Kind::Http) << r.error().message();
    EXPECT_FALSE(fs::exists(part()));
}

// The part starts 10 bytes below the cap and 100 more arrive with neither a length nor a range. No
// header gives the size away, so the cap has to be enforced while the body comes in.
TEST_F(DownloadTest, BodyOverTheCapWithoutLength) {
    {
        int fd = ::open(part().c_str(), O_CREAT | O_WRONLY, 0600);
        ASSERT_EQ(::ftruncate(fd, 268435456 - 10), 0);
        ::close(fd);
    }
    server.push({head("206 Partial Content", {}) + std::string(100, 'z')});
    auto r = run();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "invalid input: download exceeded model pack byte cap");
    EXPECT_FALSE(fs::exists(part()));
}

// The length is right and only the digest differs. The message names the part path and the final
// file does not exist, so the check happens before the file gets its final name.
TEST_F(DownloadTest, WrongDigestOfADownloadRemovesThePart) {
    server.push({head("200 OK", {"Content-Length: 5000"}) + body});
    const std::string wrong(64, 'a');
    auto r = run(wrong);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "invalid input: sha256 mismatch for " + part().string() + ": got " +
                                       sha256_hex(body) + ", expected " + wrong);
    EXPECT_FALSE(fs::exists(part()));
    EXPECT_FALSE(fs::exists(final_path()));
}

// The server's two answers serve two requests: the first gets the redirect, the second must ask
// for the new path and receives the body.
TEST_F(DownloadTest, FollowsRedirects) {
    server.push({head("302 Found", {"Location: " + server.url("/elsewhere"), "Content-Length: 0"})});
    server.push({head("200 OK", {"Content-Length: 5000"}) + body});
    ASSERT_TRUE(run());
    EXPECT_EQ(read_all(final_path()), body);
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_TRUE(reqs[1].starts_with("GET /elsewhere "));
}

// The 9-byte error page must not end up in a part file, where a later run would take it for the
// start of the model.
TEST_F(DownloadTest, ErrorStatusWritesNothing) {
    server.push({head("404 Not Found", {"Content-Length: 9"}) + "not found"});
    auto r = run();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), VisionError::Kind::Http);
    EXPECT_NE(r.error().message().find("404"), std::string::npos) << r.error().message();
    EXPECT_FALSE(fs::exists(part()));
}

// The part already holds all 5000 bytes, so a range starting at 5000 has nothing left to deliver
// and the server answers 416. Removing the part is what lets the next run succeed, since keeping
// it would repeat the same request.
TEST_F(DownloadTest, RangeNotSatisfiableRemovesThePart) {
    write_all(part(), body);
    server.push({head("416 Range Not Satisfiable", {"Content-Range: bytes */5000", "Content-Length: 0"})});
    auto r = run();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), VisionError::Kind::Http);
    EXPECT_NE(r.error().message().find("416"), std::string::npos);
    EXPECT_FALSE(fs::exists(part()));
    // Afresh: no Range header, whole file.
    server.push({head("200 OK", {"Content-Length: 5000"}) + body});
    ASSERT_TRUE(run());
    EXPECT_EQ(server.requests().back().find("Range:"), std::string::npos);
}

// The whole body is appended to the 1000 bytes already kept, hence 6000 of 5000. Unlike a body cut
// short, the result is no prefix of the file, so it must not survive for resuming.
TEST_F(DownloadTest, PartialAnswerFromTheWrongOffsetRemovesThePart) {
    write_all(part(), body.substr(0, 1000));
    server.push({head("206 Partial Content", {"Content-Range: bytes 0-4999/5000"}) + body});
    auto r = run();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "http error: truncated download for test: got 6000 of 5000 bytes");
    EXPECT_FALSE(fs::exists(part()));
}

// A body that runs on past the total its answer announced can only end in the truncation
// failure; until then the progress must not climb past the total (past 100%).
TEST_F(DownloadTest, BodyPastTheAnnouncedTotalFailsWithoutProgressPastIt) {
    struct Case {
        const char* name;
        // Bytes placed in the part file beforehand; 0 means no part file, so the run is a plain
        // download.
        std::size_t resumed;
        std::string head_text;
        std::string sent;
        // The total the client should read from the headers, which both the error message and the
        // progress must show.
        std::uint64_t total;
    };
    const Case cases[] = {
        {"206 whose range total is below its bytes", 1000,
         head("206 Partial Content", {"Content-Range: bytes 1000-4999/3000"}), body.substr(1000), 3000},
        {"200 with a range total and no length", 0, head("200 OK", {"Content-Range: bytes 0-99/100"}), body, 100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one fixture. A part left by the previous case would turn the next one
        // into a resume, and old progress entries would carry the wrong total.
        fs::remove(part());
        calls.clear();
        if (c.resumed) write_all(part(), body.substr(0, c.resumed));
        server.push({c.head_text + c.sent});
        auto r = run();
        ASSERT_FALSE(r);
        // Only the start and the end of the message are pinned; the count of received bytes
        // between them is left open.
        EXPECT_TRUE(r.error().message().starts_with("http error: truncated download for test: got "))
            << r.error().message();
        EXPECT_TRUE(r.error().message().ends_with(" of " + std::to_string(c.total) + " bytes")) << r.error().message();
        for (auto [d, e] : calls) {
            EXPECT_EQ(e, c.total);
            EXPECT_LE(d, e);
        }
        EXPECT_FALSE(fs::exists(final_path()));
    }
}

// A file that is already there is hashed, not fetched: no request reaches the server and a single
// progress report gives the full size.
TEST_F(DownloadTest, PresentFilesAreOnlyVerified) {
    write_all(final_path(), body);
    ASSERT_TRUE(run());
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(calls, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{5000, 5000}}));
    // A present file with a wrong digest is the user's: reported, neither replaced nor deleted.
    write_all(final_path(), "other");
    auto r = run(sha256_hex(body));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("invalid input: sha256 mismatch for " + final_path().string()));
    EXPECT_EQ(read_all(final_path()), "other");
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(DownloadTest, PlaceholdersAreRefusedBeforeAnyRequest) {
    const std::string digest = sha256_hex(body);
    const std::string zeros(64, '0');
    const std::string url = server.url("/f.bin");
    const ModelFile todo[] = {{"f.bin", "https://host/TODO/f.bin", digest, ""}};
    const ModelFile zero[] = {{"f.bin", url, zeros, ""}};
    for (std::span<const ModelFile> files : {std::span<const ModelFile>(todo), std::span<const ModelFile>(zero)}) {
        auto r = vm::detail::ensure_files(dir.path, "objects", files, {});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), VisionError::Kind::PlaceholderModel);
        EXPECT_EQ(r.error().message(), "model pack objects still has placeholder URL or SHA-256");
    }
    EXPECT_TRUE(server.requests().empty());
}

TEST(DownloadTotalTest, Table) {
    struct Case {
        long status;
        std::vector<std::pair<std::string, std::string>> headers;
        std::uint64_t offset;
        // nullopt means that the total is unknown.
        std::optional<std::uint64_t> total;
    };
    // A Content-Length is added to the offset, while the total in a Content-Range is taken as it
    // is. A leading plus is accepted, but a lone plus, a minus or a leading space is not. 2^64 - 1
    // still fits and 2^64 gives no total. Where a Content-Range has an unusable total, the
    // Content-Length is not used in its place; a value without a slash is read as the total
    // itself.
    const Case cases[] = {
        {206, {{"content-range", "bytes 1000-4999/5000"}, {"content-length", "4000"}}, 1000, 5000},
        {206, {{"content-length", "4000"}}, 1000, 5000},
        {200, {{"content-length", "5000"}}, 0, 5000},
        {200, {{"content-length", "+5000"}}, 0, 5000},
        {200, {{"content-length", "+"}}, 0, std::nullopt},
        {200, {{"content-length", "-5"}}, 0, std::nullopt},
        {200, {{"content-length", " 5"}}, 0, std::nullopt},
        {200, {{"content-length", "18446744073709551616"}}, 0, std::nullopt},
        {200, {{"content-length", "18446744073709551615"}}, 0, 18446744073709551615ull},
        {206, {{"content-range", "bytes 0-1/*"}, {"content-length", "2"}}, 0, std::nullopt},
        {206, {{"content-range", "bytes 0-1/x"}, {"content-length", "2"}}, 0, std::nullopt},
        {206, {{"content-range", "bytes 0-1/\x01" "2"}, {"content-length", "2"}}, 0, std::nullopt},
        {206, {{"content-range", "77"}}, 0, 77},
        {200, {}, 0, std::nullopt},
    };
    for (const auto& c : cases) {
        vm::ResponseHead h{c.status, c.headers};
        EXPECT_EQ(vm::download_total(h, c.offset), c.total) << (c.headers.empty() ? "" : c.headers[0].second);
    }
}

TEST(DownloadProgressTest, EachPercentOnce) {
    std::vector<std::string> posted;
    vm::DownloadProgressStatus status("ocr", [&](std::string s) { posted.push_back(std::move(s)); });
    // Steps of 3 in 1000 are smaller than one percent, so no percentage is skipped, but the loop
    // ends at 999, which is 99%. The extra call supplies the 100%. The 335 calls must shrink to
    // 101 messages.
    for (std::uint64_t done = 0; done <= 1000; done += 3) status(done, 1000);
    status(1000, 1000);
    ASSERT_EQ(posted.size(), 101u);
    for (std::size_t i = 0; i <= 100; ++i) EXPECT_EQ(posted[i], "downloading ocr models — " + std::to_string(i) + "%");
    std::vector<std::string> unknown;
    auto none = vm::download_progress_status("x", [&](std::string s) { unknown.push_back(std::move(s)); });
    // An expected size of 0 is shown as 0% instead of being divided by; the second call repeats
    // that percentage and posts nothing.
    none(10, 0);
    none(20, 0);
    EXPECT_EQ(unknown, (std::vector<std::string>{"downloading x models — 0%"}));
}

TEST(DownloadProgressTest, PercentOfHugeSizes) {
    // The percentage is that of the sizes, however large: no product of them wraps around.
    struct Big {
        std::uint64_t done, expected;
        const char* percent;
    };
    // Multiplying 2^62 by 100 would wrap in 64 bits. 2^53 of 2^53 + 1 tells integer from double
    // arithmetic, since a double rounds the larger number to 2^53 and would give 100. Fractions
    // are cut off, so just under a half shows 49.
    const Big big[] = {
        {std::uint64_t{1} << 62, std::uint64_t{1} << 62, "100"},
        {UINT64_MAX / 2, UINT64_MAX, "49"},
        {std::uint64_t{1} << 53, (std::uint64_t{1} << 53) + 1, "99"},
        {(std::uint64_t{1} << 31) + 7, std::uint64_t{1} << 32, "50"},
    };
    for (const auto& b : big) {
        std::vector<std::string> got;
        // A fresh object for each row, because one that has already posted a percentage keeps
        // quiet when it comes again.
        vm::DownloadProgressStatus one("objects", [&](std::string s) { got.push_back(std::move(s)); });
        one(b.done, b.expected);
        EXPECT_EQ(got, (std::vector<std::string>{std::string("downloading objects models — ") + b.percent + "%"}))
            << b.done << " of " << b.expected;
    }
}

// HTTPS through nginx with a self-signed certificate that only this test trusts.
TEST(DownloadHttpsTest, NginxWithTestCertificate) {
    if (!fs::exists("/usr/sbin/nginx")) GTEST_SKIP() << "nginx is not installed";
    TempDir d;
    // Only www is created; models is left for ensure_files to create.
    const fs::path www = d.path / "www", models = d.path / "models";
    fs::create_directories(www);
    const std::string body = content(300000, 3);
    write_all(www / "f.bin", body);
    namespace proc = common::process;
    // The URL names an address, so the certificate carries it as an IP subjectAltName for the
    // client's host check. -nodes leaves the key without a passphrase, which nginx could not ask
    // for here.
    auto gen = proc::Command("openssl")
                   .args({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1",
                          "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", (d.path / "key.pem").string(), "-out",
                          (d.path / "cert.pem").string()})
                   .output();
    ASSERT_TRUE(gen && gen->status.success());
    // A free port: bound to 0 and released just before nginx takes it.
    int port = 0;
    {
        LoopbackServer probe;
        port = probe.port();
    }
    // Without daemon and master process nginx stays the direct child of this test, so kill below
    // reaches the process that serves. The pid file, logs, certificate and content all lie in the
    // temporary directory.
    const std::string conf = "daemon off; master_process off; worker_processes 1; pid " + (d.path / "nginx.pid").string() +
                             "; error_log " + (d.path / "error.log").string() +
                             "; events {} http { access_log off; server { listen 127.0.0.1:" + std::to_string(port) +
                             " ssl; ssl_certificate " + (d.path / "cert.pem").string() + "; ssl_certificate_key " +
                             (d.path / "key.pem").string() + "; root " + www.string() + "; } }\n";
    write_all(d.path / "nginx.conf", conf);
    auto child = proc::Command("/usr/sbin/nginx")
                     .args({"-c", (d.path / "nginx.conf").string(), "-p", d.path.string(), "-e",
                            (d.path / "error.log").string()})
                     .stdout_to(proc::Stdio::Null)
                     .stderr_to(proc::Stdio::Null)
                     .spawn();
    ASSERT_TRUE(child);
    // Wait until it listens.
    for (int i = 0; i < 200; ++i) {
        int s = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        // A successful connection is the sign that nginx is ready. 200 tries 25 ms apart wait
        // about five seconds; after that the loop just ends and the trusted download below reports
        // the failure.
        bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(s);
        if (ok) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/f.bin";
    const std::string digest = sha256_hex(body);
    const ModelFile files[] = {{"f.bin", url, digest, ""}};
    // Untrusted by default: the system bundle does not hold the test certificate.
    auto untrusted = vm::detail::ensure_files(models, "test", files, {});
    ASSERT_FALSE(untrusted);
    EXPECT_EQ(untrusted.error().kind(), VisionError::Kind::Http);
    vm::detail::DownloadOptions opts;
    // The only difference from the refused attempt: same server, URL and digest, so success here
    // shows that ca_file decides the trust.
    opts.ca_file = d.path / "cert.pem";
    auto r = vm::detail::ensure_files(models, "test", files, {}, opts);
    ASSERT_TRUE(r) << r.error().message() << "\n" << read_all(d.path / "error.log");
    EXPECT_TRUE(read_all(models / "f.bin") == body);
    // nginx runs in the foreground until it is stopped, so waiting without the kill would hang.
    // The wait also ends its use of the directory before TempDir removes it.
    child->kill();
    (void)child->wait();
}

}  // namespace
