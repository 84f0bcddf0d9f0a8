// The response writer over real loopback sockets, the persistence rules, stream bodies
// and the buffered text forms.
#include <gtest/gtest.h>

#include "httplib/http_error.hpp"
#include "httplib/response.hpp"
#include "test_support.hpp"

using namespace httplib;
using namespace httplib::test;
using namespace std::chrono_literals;

namespace {

// Builds a request as if it had been parsed, without any socket. Tests give header names in lower
// case.
Request make_request(Version v, std::string method = "GET", std::vector<Header> headers = {}) {
    Request r;
    r.method = std::move(method);
    r.path = r.target = "/";
    r.version = v;
    r.headers = std::move(headers);
    return r;
}

// Writes on the server side of a socket pair and returns (result, bytes seen by the client).
std::pair<std::expected<bool, ResponseWriteError>, std::string> write_and_read(const Request& req, Response resp) {
    // Everything runs on one thread and the client reads only after the write has finished. Bodies
    // therefore have to fit in the socket buffers, or the write would wait for a reader that never
    // comes.
    auto [client, server] = socket_pair();
    auto result = write_response_head(server, req, resp);
    // The client reads until end of stream, so without this close the read below would not return.
    server.close();
    // The bytes are returned for failed writes too. That lets tests check whether an error came
    // before or after output had started.
    return {std::move(result), read_until_close(client)};
}

// A body source that hands out its text in pieces of limited size, to imitate short reads.
class StringSource final : public BodySource {
public:
    StringSource(std::string data, std::size_t piece) : data_(std::move(data)), piece_(piece) {}
    std::expected<std::size_t, std::string> read(std::span<char> buf) override {
        // The smallest of the buffer, the piece limit and what is left. With 26 bytes and a piece
        // of 7 the reads give 7, 7, 7, 5 and then 0, which marks the end. pos_ never passes the
        // size, so the subtraction cannot wrap.
        std::size_t n = std::min({buf.size(), piece_, data_.size() - pos_});
        std::copy_n(data_.data() + pos_, n, buf.data());
        pos_ += n;
        return n;
    }

private:
    std::string data_;
    std::size_t piece_;
    std::size_t pos_ = 0;
};

// A length of nullopt means the size is not known in advance, and the writer then has to pick the
// framing from the HTTP version. The default piece is larger than any body used here, so short
// reads happen only where a test asks for them.
Response reader_response(std::string data, std::optional<std::uint64_t> length, std::size_t piece = 1 << 20) {
    Response r;
    r.body = ResponseBody::reader(std::make_unique<StringSource>(std::move(data), piece), length, 4096);
    return r;
}

}  // namespace

TEST(HttpResponseWriter, FramingTable) {
    struct Case {
        const char* name;
        Request req;
        // A factory rather than a ready response: writing uses up a reader body, so each one is
        // built when its case runs.
        std::function<Response()> make;
        std::string wire;
        // The value the writer is expected to return: true when the connection cannot be used
        // again.
        bool must_close;
    };
    // 26 bytes make the chunk size 1A, which shows that sizes are written in upper-case hex.
    const std::string alpha(26, 'a');
    // A body of known size gets Content-Length. One of unknown size is chunked for HTTP/1.1, but
    // for HTTP/1.0 it can only be ended by closing, so must_close is true. The piece size of 7 in
    // reader_with_length leaves no trace on the wire. The method "head" in lower case still
    // suppresses the body while keeping its length.
    std::vector<Case> cases = {
        {"text_http11", make_request(Version::Http11), [] { return Response::text(Status{200, "OK"}, "hi"); },
         "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 2\r\nConnection: "
         "keep-alive\r\n\r\nhi",
         false},
        {"text_http10_closes", make_request(Version::Http10), [] { return Response::text(Status{200, "OK"}, ""); },
         "HTTP/1.0 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
         true},
        {"http10_keep_alive_requested", make_request(Version::Http10, "GET", {{"connection", "Keep-Alive"}}),
         [] { return Response::empty(Status{204, "No Content"}); },
         "HTTP/1.0 204 No Content\r\nContent-Length: 0\r\nConnection: keep-alive\r\n\r\n", false},
        {"reader_without_length_http10", make_request(Version::Http10),
         [&] { return reader_response(alpha, std::nullopt); },
         "HTTP/1.0 200 OK\r\nConnection: close\r\n\r\n" + alpha, true},
        {"reader_without_length_http11_chunked", make_request(Version::Http11),
         [&] { return reader_response(alpha, std::nullopt); },
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: keep-alive\r\n\r\n1A\r\n" + alpha +
             "\r\n0\r\n\r\n",
         false},
        {"reader_with_length", make_request(Version::Http11), [&] { return reader_response(alpha, 26, 7); },
         "HTTP/1.1 200 OK\r\nContent-Length: 26\r\nConnection: keep-alive\r\n\r\n" + alpha, false},
        {"own_connection_kept_verbatim", make_request(Version::Http11),
         [] {
             Response r = Response::text(Status{200, "OK"}, "x");
             // The value goes out as given and also decides the result, so must_close is true
             // although the HTTP/1.1 request would have kept the connection. The name is written
             // as Connection.
             r.headers.emplace_back("connection", "Close");
             return r;
         },
         "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 1\r\nConnection: "
         "Close\r\n\r\nx",
         true},
        {"close_drops_keep_alive_header", make_request(Version::Http11, "GET", {{"connection", "close"}}),
         [] {
             Response r = Response::empty(Status{200, "OK"});
             // This header would contradict the close that the request asks for, so it is left out
             // of the output.
             r.headers.emplace_back("Keep-Alive", "timeout=5");
             return r;
         },
         "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", true},
        {"close_delimited_overrides_own_connection", make_request(Version::Http10),
         [&] {
             Response r = reader_response("abc", std::nullopt);
             // Only the close marks the end of this body. Honouring keep-alive would leave the
             // client waiting for more, so the response's own header loses here.
             r.headers.emplace_back("Connection", "keep-alive");
             return r;
         },
         "HTTP/1.0 200 OK\r\nConnection: close\r\n\r\nabc", true},
        {"explicit_chunked_bytes", make_request(Version::Http11),
         [] {
             Response r;
             // Asking for chunked replaces the Content-Length that a body of known size would
             // otherwise get. The five bytes go out as one chunk, followed by the zero chunk.
             r.headers.emplace_back("Transfer-Encoding", "chunked");
             r.body = ResponseBody::bytes("hello");
             return r;
         },
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: keep-alive\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
         false},
        {"head_gets_length_without_body", make_request(Version::Http11, "head"),
         [] { return Response::text(Status{200, "OK"}, "12345"); },
         "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 5\r\nConnection: "
         "keep-alive\r\n\r\n",
         false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto [result, wire] = write_and_read(c.req, c.make());
        ASSERT_TRUE(result) << result.error().message();
        EXPECT_EQ(*result, c.must_close);
        EXPECT_EQ(wire, c.wire);
    }
}

// The headers are checked before the first byte is sent, so a refusal leaves the connection
// untouched.
TEST(HttpResponseWriter, RefusedResponsesWriteNothing) {
    struct Case {
        const char* name;
        Version version;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;
        std::string error;
    };
    // Two Content-Length headers are refused even when they agree, and names are compared without
    // regard to case. An explicit length has to equal the body size, so 5 against 3 fails. Chunked
    // is accepted alone and only for HTTP/1.1; with HTTP/1.0 it gives the same message as chunked
    // combined with a length.
    std::vector<Case> cases = {
        {"two_content_lengths", Version::Http11, {{"Content-Length", "3"}, {"content-length", "3"}}, "abc",
         "invalid header value for 'content-length': duplicate Content-Length header"},
        {"explicit_length_conflict", Version::Http11, {{"Content-Length", "5"}}, "abc",
         "invalid header value for 'Content-Length': explicit 5 conflicts with body length 3"},
        {"bad_length_value", Version::Http11, {{"Content-Length", "x"}}, "abc",
         "invalid header value for 'Content-Length': invalid digit found in string"},
        {"chunked_for_http10", Version::Http10, {{"Transfer-Encoding", "chunked"}}, "abc",
         "Content-Length header cannot be combined with Transfer-Encoding: chunked"},
        {"length_and_chunked", Version::Http11, {{"Content-Length", "3"}, {"Transfer-Encoding", "chunked"}}, "abc",
         "Content-Length header cannot be combined with Transfer-Encoding: chunked"},
        {"gzip_coding", Version::Http11, {{"Transfer-Encoding", "gzip, chunked"}}, "abc",
         "invalid header value for 'Transfer-Encoding': unsupported transfer encoding 'gzip, chunked'"},
        {"two_connections", Version::Http11, {{"Connection", "close"}, {"connection", "close"}}, "",
         "duplicate Connection header specified"},
        // A value can never start a new header line or a second response.
        {"crlf_in_value", Version::Http11, {{"Location", "/a\r\nSet-Cookie: x=1"}}, "",
         "invalid header value for 'Location': invalid header value"},
        {"bad_name", Version::Http11, {{"Bad Name", "v"}}, "", "invalid header name 'Bad Name'"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        Response r;
        r.headers = c.headers;
        r.body = ResponseBody::bytes(c.body);
        auto [result, wire] = write_and_read(make_request(c.version), std::move(r));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(), c.error);
        // An empty wire means that a caller could still send a different response on the same
        // connection.
        EXPECT_EQ(wire, "");
    }
}

TEST(HttpResponseWriter, StreamBodies) {
    // Runs a producer thread against the writer. With end set the stream is finished properly;
    // otherwise the producer stalls and then drops its sender.
    auto run = [](std::optional<std::uint64_t> length, std::vector<std::string> chunks, bool end, Version v,
                  std::chrono::milliseconds idle = 5s) {
        // Room for 2 chunks of at most 8 bytes each. These values are within the limits, so create
        // can be dereferenced directly.
        auto settings = StreamSettings::create(2, 8)->with_idle_timeout(idle);
        auto [body, sender] = ResponseBody::stream(*settings, length);
        // The sender moves into the thread, so it is destroyed when the thread ends, and that is
        // the disconnect some cases depend on. Left in run, it would outlive the write. The chunks
        // are captured by reference and stay valid because run joins before it returns.
        std::thread producer([&, s = std::move(sender)]() mutable {
            for (auto& c : chunks)
                if (!s.send(c)) return;
            // Finishing may fail when the writer has already given up, which is expected in the
            // error cases. The 200 ms stall sits between the two idle times used: longer than 20
            // ms, so that case times out, and shorter than 5 s, so otherwise the disconnect is
            // seen first.
            if (end) (void)s.finish();
            else std::this_thread::sleep_for(200ms);  // stall, then disconnect without End
        });
        Response r;
        r.body = std::move(body);
        auto out = write_and_read(make_request(v), std::move(r));
        // By now the body has been given up by the writer, so the producer has either finished or
        // sees its next send fail.
        producer.join();
        return out;
    };
    {
        auto [res, wire] = run(9, {"abc", "def", "ghi"}, true, Version::Http11);
        ASSERT_TRUE(res);
        EXPECT_EQ(wire, "HTTP/1.1 200 OK\r\nContent-Length: 9\r\nConnection: keep-alive\r\n\r\nabcdefghi");
    }
    {
        // Each send becomes one chunk on the wire, 3 bytes and then 2, and finishing adds the zero
        // chunk.
        auto [res, wire] = run(std::nullopt, {"abc", "de"}, true, Version::Http11);
        ASSERT_TRUE(res);
        EXPECT_EQ(wire,
                  "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: keep-alive\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
    }
    {
        // The second chunk would bring the total to 6, over the announced 5. It is dropped whole
        // rather than cut to fit, so the wire ends after abc. The head is already out by then, so
        // the error can only be reported to the caller.
        auto [res, wire] = run(5, {"abc", "def"}, true, Version::Http11);
        ASSERT_FALSE(res);
        EXPECT_EQ(res.error().message(), "response stream producer error: response stream exceeded content-length 5");
        EXPECT_EQ(wire, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: keep-alive\r\n\r\nabc");
    }
    {
        // Finishing early is an error as well: the client was promised 10 bytes and got 3.
        auto [res, wire] = run(10, {"abc"}, true, Version::Http11);
        ASSERT_FALSE(res);
        EXPECT_EQ(res.error().message(),
                  "response stream producer error: response stream ended after 3 bytes but content-length was 10");
    }
    {
        // A sender that vanishes without finishing is not taken for a normal end, so a body cut
        // short is not reported as complete.
        auto [res, wire] = run(std::nullopt, {"abc"}, false, Version::Http11);
        ASSERT_FALSE(res);
        EXPECT_EQ(res.error().message(), "response stream producer error: response stream producer disconnected");
    }
    {
        // The idle time applies to the wait after abc. For HTTP/1.0 the body ends with the close,
        // so the client could not tell this from a full body; the returned error is what makes the
        // difference visible.
        auto [res, wire] = run(std::nullopt, {"abc"}, false, Version::Http10, 20ms);
        ASSERT_FALSE(res);
        EXPECT_EQ(res.error().message(), "response stream producer error: response stream timed out waiting 20ms");
    }
}

TEST(HttpResponseWriter, StreamSenderChecks) {
    EXPECT_EQ(StreamSettings::create(0, 1).error().message(), "response stream capacity must be positive");
    // 1025 and, below, 1048577 are each one past the largest accepted value.
    EXPECT_EQ(StreamSettings::create(1025, 1).error().message(), "response stream capacity 1025 exceeds maximum 1024");
    EXPECT_EQ(StreamSettings::create(1, 0).error().message(), "response stream chunk size must be positive");
    EXPECT_EQ(StreamSettings::create(1, 1048577).error().message(),
              "response stream chunk size 1048577 exceeds maximum 1048576");
    EXPECT_EQ(StreamSettings::create(1, 1)->with_idle_timeout(0s).error().message(),
              "response stream idle timeout must be positive");
    // No one reads this stream. A capacity of 4 leaves room for the one chunk that is accepted.
    auto [body, sender] = ResponseBody::stream(*StreamSettings::create(4, 3), std::nullopt);
    // In chunked coding a chunk of size zero ends the body, so an empty chunk must not pass for
    // data.
    EXPECT_EQ(sender.send("").error().message(), "response stream chunks must not be empty");
    EXPECT_EQ(sender.send("abcd").error().message(), "response stream chunk size 4 exceeds maximum 3");
    EXPECT_TRUE(sender.send("abc"));
    body = ResponseBody::empty();  // the receiver goes away
    // The same text was accepted just before, so the refusal comes from the lost receiver and not
    // from the size check.
    EXPECT_EQ(sender.send("abc").error().message(), "response stream receiver disconnected");
    EXPECT_EQ(StreamRecvError(StreamRecvError::Kind::TimedOut, 75s).message(),
              "response stream timed out waiting 75s for the next chunk");
}

TEST(HttpPersistence, RequestAndResponseRules) {
    struct Case {
        Version v;
        std::vector<Header> req_headers;
        std::vector<std::pair<std::string, std::string>> resp_headers;
        // What the request alone asks for. The next field is the final decision, after the
        // response's own Connection header is taken into account.
        bool wants_close;
        bool close;
    };
    // Without a header, HTTP/1.1 keeps the connection and HTTP/1.0 closes it. The request's tokens
    // are gathered from all its Connection headers, with spaces trimmed and case ignored, and
    // close beats keep-alive. A Connection header in the response then overrides the request
    // either way, as the last three rows show.
    std::vector<Case> cases = {
        {Version::Http11, {}, {}, false, false},
        {Version::Http10, {}, {}, true, true},
        {Version::Http10, {{"connection", "foo, Keep-Alive"}}, {}, false, false},
        {Version::Http11, {{"connection", "Keep-Alive, Close"}}, {}, true, true},
        {Version::Http11, {{"connection", "keep-alive"}, {"connection", " close "}}, {}, true, true},
        {Version::Http11, {}, {{"Connection", "close"}}, false, true},
        {Version::Http10, {}, {{"Connection", "keep-alive"}}, true, false},
        {Version::Http11, {{"connection", "close"}}, {{"Connection", "keep-alive"}}, true, false},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        Request req = make_request(cases[i].v, "GET", cases[i].req_headers);
        Response resp = Response::empty(Status{200, "OK"});
        // Appended one by one, so headers that the factory may have set are kept.
        for (auto& h : cases[i].resp_headers) resp.headers.push_back(h);
        EXPECT_EQ(request_wants_close(req), cases[i].wants_close);
        EXPECT_EQ(should_close(resp, req), cases[i].close);
    }
}

TEST(HttpTextForms, BuffersAndStatusLines) {
    Response empty;
    // A default response is 200 OK with an empty body. The second argument asks for close.
    EXPECT_EQ(*empty.to_bytes(Version::Http10, true), "HTTP/1.0 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    Response own = Response::text(Status{404, "Not Found"}, "nf");
    own.headers.emplace_back("connection", "keep-alive");
    // The response's own header wins over the closing form. Its name stays in lower case here,
    // whereas the socket writer puts out Connection.
    EXPECT_EQ(*own.to_bytes_closing(),
              "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 2\r\nconnection: "
              "keep-alive\r\n\r\nnf");
    // Passing false still yields keep-alive, so do not read the argument as a switch that turns
    // keep-alive on.
    EXPECT_EQ(*Response::json_bytes("{}").to_bytes_keep_alive(false),
              "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\nConnection: keep-alive\r\n\r\n{}");
    Request req10 = make_request(Version::Http10);
    EXPECT_TRUE(Response::empty(Status{204, "No Content"}).to_bytes_for(req10)->ends_with("Connection: close\r\n\r\n"));
    // Reader and stream bodies have no bytes to copy into a buffer. The error is the name of the
    // body kind, which HttpError::BodyNotBuffered can put into its message.
    EXPECT_EQ(reader_response("x", 1).to_bytes_closing().error(), "reader");
    auto [sbody, sender] = ResponseBody::stream(*StreamSettings::create(1, 1), std::nullopt);
    Response streamed;
    streamed.body = std::move(sbody);
    EXPECT_EQ(streamed.to_bytes_closing().error(), "stream");
    EXPECT_EQ(status_line(Status{206, "Partial Content"}, Version::Http10), "HTTP/1.0 206 Partial Content\r\n");
    EXPECT_EQ(status_line_http11(Status{500, "Internal Server Error"}), "HTTP/1.1 500 Internal Server Error\r\n");
    // The length is written even for an empty text, and the order of the two headers is part of
    // the check.
    EXPECT_EQ(Response::text(Status{200, "OK"}, "").headers,
              (std::vector<std::pair<std::string, std::string>>{{"Content-Type", "text/plain; charset=utf-8"},
                                                                {"Content-Length", "0"}}));
    // The callback stands for a serializer that fails. The requested 200 is then replaced by a 500
    // with a fixed JSON body, so no half-written text gets out.
    auto failing = Response::json(Status{200, "OK"}, 1, [](int, std::string&) { return false; });
    EXPECT_EQ(failing.status.code, 500);
    EXPECT_EQ(std::get<ResponseBody::Bytes>(failing.body.value).data, R"({"error":"failed to serialize response"})");
    // The debug form gives the length and not the content.
    EXPECT_EQ(ResponseBody::bytes("abc").debug_text(), "Bytes { len: 3 }");
}

// HttpError wraps several kinds of error and passes their text on without a prefix of its own.
TEST(HttpErrorText, InnerTextsAndSource) {
    EXPECT_EQ(HttpError(ParseError::headers_too_large()).message(), "request headers exceeded size limit");
    EXPECT_EQ(HttpError(std::string("plain")).message(), "plain");
    EXPECT_EQ(HttpError(HttpError::BodyNotBuffered{"stream"}).message(),
              "response body variant 'stream' does not expose buffered bytes");
    EXPECT_EQ(HttpError(RouterError::multiple_fallbacks()).message(), "router has multiple fallbacks");
    HttpError utf8(RequestError::body_not_utf8("invalid utf-8 sequence of 1 bytes from index 0"));
    EXPECT_EQ(utf8.message(), "request body is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 0");
    // The source is the inner decoding error without the outer sentence. An error with no inner
    // cause, like the missing parameter below, has no source.
    EXPECT_EQ(utf8.source(), "invalid utf-8 sequence of 1 bytes from index 0");
    EXPECT_EQ(HttpError(RequestError::missing_query("since")).message(), "missing required query parameter: since");
    EXPECT_FALSE(HttpError(RequestError::missing_query("since")).source());
    Request req;
    // 0xC3 opens a two-byte UTF-8 sequence and nothing follows it, so the text says incomplete
    // rather than invalid.
    req.body = "\xc3";
    EXPECT_EQ(body_text(req).error().message(), "request body is not valid UTF-8: incomplete utf-8 byte sequence from index 0");
    req.query = {{"n", "x"}};
    // The parser returns its own error text, and required_query adds the parameter's name to it.
    // The parameter is present here, so this is the parse failure and not the missing-parameter
    // error.
    auto bad = required_query<int>(req, "n", [](std::string_view v) -> std::expected<int, std::string> {
        if (v == "x") return std::unexpected(std::string("invalid digit found in string"));
        return 1;
    });
    EXPECT_EQ(bad.error().message(), "failed to parse query parameter 'n': invalid digit found in string");
}
