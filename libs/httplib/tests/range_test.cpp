// File serving with byte ranges, through a real server.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>
#include <mutex>

#include <common/private_dir.hpp>

#include "httplib/serve_range.hpp"
#include "test_support.hpp"

using namespace httplib;
using namespace httplib::test;
namespace fs = std::filesystem;

namespace {

// Every run of 26 bytes holds each letter once, and i / 26 shifts each run by one, so the text
// repeats only after 676 bytes. Byte 0 is 'A', byte 1 is 'H' and byte 26 is 'B'. As 65536 is not a
// multiple of 676, a 64 KiB block that is lost or sent twice shows up in a comparison.
std::string pattern_bytes(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('A' + (i * 7 + i / 26) % 26);
    return s;
}

// Each test gets its own directory and server. The handler runs outside the test's thread and
// reaches back into the fixture for dir_ and offsets_, so the fixture has to outlive the server.
// Query parameters choose the handler's extras: cache, shrink or progress.
class HttpRangeServer : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test name keep test processes that run at the same time out of
        // each other's files.
        dir_ = *common::private_temp_dir() / ("range-" + std::to_string(::getpid()) + "-" +
                                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_);
        write("k1000", pattern_bytes(1000));
        write("empty", "");
        write("k200000", pattern_bytes(200000));
        write("k40000", pattern_bytes(40000));
        Router r;
        auto handler = make_handler([this](const Request& req, Connection& conn, const RouteParams& p) -> HandlerOutcome {
            // The route pattern contains {name}, so the lookup has a value here. The copy is
            // needed because the shrink callback keeps the name.
            std::string name(*p.find("name"));
            std::optional<std::uint64_t> cache;
            // Only the presence of the parameter counts: ?cache=1 also gives 3600 seconds.
            if (req.query_param("cache")) cache = 3600;
            serve::range::Progress progress;
            if (req.query_param("shrink"))
                // The file loses its tail while it is sent, as when it is rewritten meanwhile.
                progress = [this, name](std::uint64_t off) {
                    std::error_code ec;
                    // Cuts the file at the offset already sent. The size test keeps resize_file
                    // from growing a file that is already shorter, and the error_code overloads
                    // keep file system errors from being thrown through the sending code.
                    if (fs::file_size(dir_ / name, ec) > off) fs::resize_file(dir_ / name, off, ec);
                };
            else if (req.query_param("progress"))
                progress = [this](std::uint64_t off) {
                    // The callback runs while the test thread may be reading the vector.
                    std::lock_guard l(mu_);
                    offsets_.push_back(off);
                };
            // False means nothing has been written, so an ordinary 404 can still go out. After
            // true the answer is already on the connection, and Handled stands in for a response.
            if (!serve::range::serve_file_with_range(conn, req, dir_ / name, "application/octet-stream", cache,
                                                     progress))
                return Response::text(Status{404, "Not Found"}, "missing");
            return Handled{};
        });
        ASSERT_TRUE(r.add_route("GET", "/f/{name}", handler));
        ASSERT_TRUE(r.add_route("HEAD", "/f/{name}", handler));
        // Started last, once the files exist and both routes are in the router.
        server_.emplace(std::move(r));
    }
    void TearDown() override {
        // The handler holds this and reads from dir_, so the server goes before the directory
        // does.
        server_.reset();
        fs::remove_all(dir_);
    }
    void write(const std::string& name, const std::string& data) {
        std::ofstream(dir_ / name, std::ios::binary) << data;
    }

    fs::path dir_;
    std::optional<TestServer> server_;
    std::mutex mu_;
    // Guarded by mu_. Holds positions in the file, not counts of bytes sent for the range.
    std::vector<std::uint64_t> offsets_;
};

}  // namespace

TEST_F(HttpRangeServer, RangeTable) {
    const std::string file = pattern_bytes(1000);
    struct Case {
        const char* range;  // nullptr: no header
        int code;
        std::uint64_t start, end;  // inclusive, for 200/206
        const char* content_range;  // nullptr: none expected
    };
    // Three outcomes are told apart. A single range that overlaps the file gives 206, with the end
    // clamped to 999 and an overlong suffix clamped to start at 0. A range that parses but selects
    // nothing, such as 1000-, 5-4 or -0, gives 416. Anything else is ignored and the whole file is
    // sent with 200: several ranges, another unit, a capital B in the unit, or a number too large
    // for 64 bits.
    std::vector<Case> cases = {
        {"bytes=0-499", 206, 0, 499, "bytes 0-499/1000"},
        {"bytes=500-", 206, 500, 999, "bytes 500-999/1000"},
        {"bytes=-100", 206, 900, 999, "bytes 900-999/1000"},
        {"bytes=-5000", 206, 0, 999, "bytes 0-999/1000"},
        {"bytes=900-5000", 206, 900, 999, "bytes 900-999/1000"},
        {"bytes=+5-+9", 206, 5, 9, "bytes 5-9/1000"},
        {"bytes=999-999", 206, 999, 999, "bytes 999-999/1000"},
        {"bytes=1000-", 416, 0, 0, "bytes */1000"},
        {"bytes=5-4", 416, 0, 0, "bytes */1000"},
        {"bytes=-0", 416, 0, 0, "bytes */1000"},
        {"bytes=0-1,5-6", 200, 0, 999, nullptr},
        {"Bytes=0-1", 200, 0, 999, nullptr},
        {"bytes=abc-", 200, 0, 999, nullptr},
        {"bytes=-", 200, 0, 999, nullptr},
        {"items=0-1", 200, 0, 999, nullptr},
        {"bytes=5", 200, 0, 999, nullptr},
        {"bytes=99999999999999999999-", 200, 0, 999, nullptr},
        {nullptr, 200, 0, 999, nullptr},
    };
    // One connection serves all the cases, so a body of the wrong length in one case would also
    // upset the next.
    Client client = server_->client();
    for (auto& c : cases) {
        SCOPED_TRACE(c.range ? c.range : "none");
        auto r = client.get("/f/k1000", c.range ? std::string("Range: ") + c.range + "\r\n" : std::string());
        ASSERT_TRUE(r);
        EXPECT_EQ(r->code(), c.code);
        // Comparing optionals also checks that the header is absent when nullptr is given.
        EXPECT_EQ(r->header("content-range"), c.content_range ? std::optional<std::string>(c.content_range) : std::nullopt);
        if (c.code == 416) {
            EXPECT_EQ(r->status_line, "HTTP/1.1 416 Range Not Satisfiable");
            EXPECT_EQ(r->body, "");
        } else {
            // Both ends are inclusive, hence the + 1: 500-999 is 500 bytes.
            EXPECT_EQ(r->body, file.substr(c.start, c.end - c.start + 1));
            EXPECT_EQ(r->header("content-length"), std::to_string(c.end - c.start + 1));
            EXPECT_EQ(r->header("accept-ranges"), "bytes");
            EXPECT_EQ(r->header("content-type"), "application/octet-stream");
            EXPECT_EQ(r->header("connection"), "keep-alive");
            EXPECT_FALSE(r->header("keep-alive"));
        }
    }
}

TEST_F(HttpRangeServer, HeadOfTheAnswerIsExact) {
    Client client = server_->client();
    auto r = client.get("/f/k1000?cache=1", "Range: bytes=10-19\r\n");
    // Compares the raw bytes, which fixes the order and spelling of the headers as well as their
    // values. The max-age comes from the handler's 3600.
    EXPECT_EQ(r->raw,
              "HTTP/1.1 206 Partial Content\r\nContent-Type: application/octet-stream\r\nContent-Length: 10\r\n"
              "Accept-Ranges: bytes\r\nConnection: keep-alive\r\nContent-Range: bytes 10-19/1000\r\n"
              "Cache-Control: public, max-age=3600\r\n\r\n" +
                  pattern_bytes(1000).substr(10, 10));
}

TEST_F(HttpRangeServer, EmptyFile) {
    Client client = server_->client();
    auto whole = client.get("/f/empty");
    EXPECT_EQ(whole->code(), 200);
    EXPECT_EQ(whole->header("content-length"), "0");
    // The same kind of header is ignored with 200 on the 1000-byte file. On an empty file it gives
    // 416 even though its unit is not bytes.
    auto ranged = client.get("/f/empty", "Range: items=1-2\r\n");
    EXPECT_EQ(ranged->code(), 416);
    EXPECT_EQ(ranged->header("content-range"), "bytes */0");
}

TEST_F(HttpRangeServer, HeadRequestsGetTheSameHeadWithoutBody) {
    Client client = server_->client();
    client.send("HEAD /f/k1000 HTTP/1.1\r\nRange: bytes=0-9\r\n\r\n");
    // The argument tells the client that no body follows, whatever Content-Length says.
    auto r = client.response(true);
    EXPECT_EQ(r->code(), 206);
    EXPECT_EQ(r->header("content-length"), "10");
    EXPECT_EQ(r->header("content-range"), "bytes 0-9/1000");
    client.send("HEAD /f/k200000 HTTP/1.1\r\n\r\n");
    r = client.response(true);
    EXPECT_EQ(r->header("content-length"), "200000");
    // Nothing but heads came back: the next answer starts right away.
    auto next = client.get("/f/k1000", "Range: bytes=0-1\r\n");
    // Bytes 0 and 1 of the pattern are 'A' + 0 and 'A' + 7. Stray body bytes from the HEAD answers
    // would have been read as the start of this one.
    EXPECT_EQ(next->body, "AH");
}

TEST_F(HttpRangeServer, ConnectionHeaderFollowsTheRequest) {
    {
        Client c = server_->client();
        c.send("GET /f/k1000 HTTP/1.0\r\n\r\n");
        auto r = c.response();
        EXPECT_EQ(r->status_line, "HTTP/1.0 200 OK");
        EXPECT_EQ(r->header("connection"), "close");
        EXPECT_TRUE(c.closed_within(std::chrono::seconds(5)));
    }
    {
        Client c = server_->client();
        // Close wins over keep-alive in the same list, and the tokens match in any letter case.
        auto r = c.get("/f/k1000", "Connection: Keep-Alive, Close\r\n");
        EXPECT_EQ(r->header("connection"), "close");
        EXPECT_TRUE(c.closed_within(std::chrono::seconds(5)));
    }
    {
        Client c = server_->client();
        c.send("GET /f/k1000 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
        EXPECT_EQ(c.response()->header("connection"), "keep-alive");
        // The second request on the same client shows that the connection really stayed open, not
        // just that the header said so.
        EXPECT_EQ(c.get("/f/k1000")->code(), 200);
    }
}

TEST_F(HttpRangeServer, LargeFilesAndProgress) {
    Client client = server_->client();
    auto r = client.get("/f/k200000?progress=1", "Range: bytes=100-\r\n");
    EXPECT_EQ(r->code(), 206);
    EXPECT_EQ(r->body, pattern_bytes(200000).substr(100));
    // The last call follows the last write, so it may land just after the client has read it.
    EXPECT_TRUE(eventually([&] {
        std::lock_guard l(mu_);
        return offsets_.size() == 4;
    }));
    std::lock_guard l(mu_);
    // Offsets count from the start of the file, in steps of 65536 from the start of the range: 100
    // + 65536 = 65636, then 131172 and 196708. The last step is the remaining 3292 bytes.
    EXPECT_EQ(offsets_, (std::vector<std::uint64_t>{65636, 131172, 196708, 200000}));
    offsets_.clear();
}

// The head announced more than could be sent: a request pipelined behind it must not be
// answered on the same connection, where its answer would read as the rest of the body.
TEST_F(HttpRangeServer, BodyCutShortClosesTheConnection) {
    Client client = server_->client();
    client.send("GET /f/k200000?shrink=1 HTTP/1.1\r\nHost: t\r\n\r\nGET /f/k1000 HTTP/1.1\r\nHost: t\r\n\r\n");
    // Returns only once the server has closed, so anything sent for the second request would be in
    // here too.
    std::string got = client.read_rest();
    auto head_end = got.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos) << got.substr(0, 200);
    EXPECT_NE(got.substr(0, head_end).find("Content-Length: 200000"), std::string::npos);
    // The callback cuts the file to 65536 bytes after the first block, so the next read finds
    // nothing. The exact match also proves that no second answer follows the short body.
    EXPECT_EQ(got.substr(head_end + 4), pattern_bytes(65536));
}

TEST_F(HttpRangeServer, SmallFileReportsProgressOnce) {
    Client client = server_->client();
    auto r = client.get("/f/k40000?progress=1");
    EXPECT_EQ(r->body, pattern_bytes(40000));
    EXPECT_TRUE(eventually([&] {
        std::lock_guard l(mu_);
        return !offsets_.empty();
    }));
    std::lock_guard l(mu_);
    // 40000 bytes fit in one 64 KiB block, so the single call reports the end of the file.
    EXPECT_EQ(offsets_, (std::vector<std::uint64_t>{40000}));
}

TEST_F(HttpRangeServer, MissingFileWritesNothingAndLogs) {
    LogCapture log;
    Client client = server_->client();
    auto r = client.get("/f/nope");
    EXPECT_EQ(r->code(), 404);
    EXPECT_EQ(r->body, "missing");
    // The client sees only a 404. The reason is left to the log, with one event per failed
    // request.
    auto ev = log.with_message("failed to read file metadata");
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_NE(ev[0].find("\"module\":\"httplib::serve::range\""), std::string::npos);
    EXPECT_NE(ev[0].find("\"level\":\"warn\""), std::string::npos);
    EXPECT_NE(ev[0].find("\"error\":\"No such file or directory\""), std::string::npos);
}

TEST(HttpRangeOverPlainConnection, ServesThroughTheBufferedFallback) {
    // A connection without a zero-copy path reads the file in 64 KiB pieces.
    class Capture final : public Connection {
    public:
        std::string out;
        // This connection is only written to. The request is built by hand below, and 0 stands for
        // end of input.
        std::expected<std::size_t, IoError> read_some(std::span<char>) override { return 0; }
        std::expected<void, WriteFailure> write_all(std::span<const std::string_view> pieces) override {
            // The pieces are views into the caller's memory, so their bytes are copied before the
            // call returns.
            for (auto p : pieces) out += p;
            return {};
        }
        using Connection::write_all;
    };
    auto dir = *common::private_temp_dir();
    auto path = dir / ("plain-range-" + std::to_string(::getpid()));
    std::ofstream(path, std::ios::binary) << pattern_bytes(150000);
    Request req;
    req.method = "GET";
    req.headers = {{"range", "bytes=-70000"}};
    Capture conn;
    std::vector<std::uint64_t> offsets;
    EXPECT_TRUE(serve::range::serve_file_with_range(conn, req, path, "x/y", std::nullopt,
                                                    [&](std::uint64_t o) { offsets.push_back(o); }));
    EXPECT_TRUE(conn.out.ends_with("\r\n\r\n" + pattern_bytes(150000).substr(80000)));
    // The suffix starts at 150000 - 70000 = 80000. The first piece ends at 80000 + 65536 = 145536
    // and the second at the end of the file.
    EXPECT_EQ(offsets, (std::vector<std::uint64_t>{145536, 150000}));
    fs::remove(path);
}

TEST_F(HttpRangeServer, DirectoryIsRefusedBeforeAnythingIsWritten) {
    fs::create_directories(dir_ / "sub");
    LogCapture log;
    Client client = server_->client();
    auto r = client.get("/f/sub");
    EXPECT_EQ(r->code(), 404);
    EXPECT_EQ(r->body, "missing");
    // A directory is logged under the same message as a missing file; only the error text differs.
    auto ev = log.with_message("failed to read file metadata");
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_NE(ev[0].find("not a regular file"), std::string::npos);
}

TEST_F(HttpRangeServer, FileThatExistsButCannotBeOpenedIsReportedAsOpenFailure) {
    // A Unix socket has metadata but cannot be opened for reading (even by root).
    int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string p = (dir_ / "sock").string();
    // sun_path is a short fixed array. Strictly less leaves room for the terminating zero, which
    // the zeroed addr supplies.
    ASSERT_LT(p.size(), sizeof addr.sun_path);
    std::copy(p.begin(), p.end(), addr.sun_path);
    // Binding is what creates the socket's entry in the directory. TearDown removes it with the
    // rest.
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    LogCapture log;
    Client client = server_->client();
    EXPECT_EQ(client.get("/f/sock")->code(), 404);
    auto ev = log.with_message("failed to open file");
    ASSERT_EQ(ev.size(), 1u);
    // The metadata step that turns a directory away lets the socket through, so the two log
    // messages show which step failed.
    EXPECT_TRUE(log.with_message("failed to read file metadata").empty());
    ::close(s);
}
