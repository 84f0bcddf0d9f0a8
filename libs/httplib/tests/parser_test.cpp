// Request parsing over real loopback sockets: canned answers for every parse error,
// body framing, pipelining, the query map and the redacted debug event.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "httplib/request_parser.hpp"
#include "test_support.hpp"

using namespace httplib;
using namespace httplib::test;
using namespace std::chrono_literals;

namespace {

// One handler serves both methods and makes the parse result visible to a client: the decoded body
// comes back as the body, and the query map comes back in X-Query. For "?a=1" that header is
// "a=1;".
Router echo_router() {
    Router r;
    auto echo = make_handler([](const Request& req, Connection&, const RouteParams&) {
        Response resp = Response::text(Status{200, "OK"}, req.body);
        std::string q;
        for (const auto& [k, v] : req.query) q += k + "=" + v + ";";
        resp.headers.emplace_back("X-Query", q);
        return resp;
    });
    EXPECT_TRUE(r.add_route("POST", "/echo", echo));
    EXPECT_TRUE(r.add_route("GET", "/echo", echo));
    return r;
}

// The tables depend on these values: 64 bytes is the largest body accepted and 65 the smallest
// refused. The 300ms timeouts keep the cases that fall silent short, as each of them waits for one
// to run out.
ServerConfig small_limits() {
    ServerConfig cfg;
    cfg.max_body_bytes = 64;
    cfg.socket_timeout = 300ms;
    cfg.head_timeout = 300ms;
    return cfg;
}

// Complete answers, compared byte for byte. The detail of a parse error is expected in the log
// event, while the client sees one of these fixed texts.
const std::string k400 = canned("HTTP/1.1 400 Bad Request", "Bad Request");
const std::string k408 = canned("HTTP/1.1 408 Request Timeout", "Request Timeout");
const std::string k413 = canned("HTTP/1.1 413 Payload Too Large", "Payload Too Large");
const std::string k431 = canned("HTTP/1.1 431 Request Header Fields Too Large", "Request Header Fields Too Large");
const std::string k501 = canned("HTTP/1.1 501 Not Implemented", "Not Implemented");

// One refused request with both sides of its outcome: the bytes the client gets and the words the
// log gets.
struct ErrorCase {
    const char* name;
    // Sent as it stands, so it may stop in the middle of a head or body.
    std::string request;
    std::string answer;  // exact bytes before the close
    const char* logged;  // the parse error text in the warn event
    // Coarser than the status and not tied to it: an unsupported transfer encoding is answered
    // with 501 but logged as "bad_request", and trailers that grow too long count as
    // "headers_too_large".
    const char* kind;
};

std::vector<ErrorCase> error_cases() {
    // Ends after a header line and without the blank line, so each case can add its framing
    // headers and must then close the head itself.
    const std::string post = "POST /echo HTTP/1.1\r\nHost: t\r\n";
    // The size cases need some arithmetic. In "chunks_over_limit" the sizes are hexadecimal: 20 is
    // 32 bytes and 21 is 33, together 65, and the refusal comes on the second size line before any
    // of its data. In "chunk_size_overflow" one byte is already held, so adding FFFFFFFFFFFFFFFF
    // would wrap to 0 in 64 bits and pass the limit test; the expected text shows the sum held at
    // the largest 64-bit value instead. "length_over_limit" sends no body, so the header alone
    // must be enough to refuse it.
    return {
        {"head_without_end", "GET / HTTP/1.1\r\nX: " + std::string(17000, 'a'), k431,
         "request headers exceeded size limit", "headers_too_large"},
        {"bad_request_line", "GARBAGE\r\n\r\n", k400, "failed to parse HTTP request: invalid method", "bad_request"},
        {"http_2_version", "GET / HTTP/2.0\r\n\r\n", k400, "failed to parse HTTP request: invalid HTTP version",
         "bad_request"},
        {"too_many_headers",
         [] {
             // The headers H0 to H64 take 510 bytes together, far below the size limit on the
             // head, so it is their number that gets the request refused.
             std::string s = "GET / HTTP/1.1\r\n";
             for (int i = 0; i < 65; ++i) s += fmt::format("H{}: v\r\n", i);
             return s + "\r\n";
         }(),
         k400, "failed to parse HTTP request: too many headers", "bad_request"},
        {"content_length_plus", post + "Content-Length: +5\r\n\r\nhello", k400, "invalid Content-Length header",
         "bad_request"},
        {"content_length_suffix", post + "Content-Length: 5x\r\n\r\nhello", k400, "invalid Content-Length header",
         "bad_request"},
        {"content_length_empty", post + "Content-Length: \r\n\r\n", k400, "invalid Content-Length header",
         "bad_request"},
        {"content_length_overflow", post + "Content-Length: 99999999999999999999999\r\n\r\n", k400,
         "invalid Content-Length header", "bad_request"},
        {"content_lengths_differ", post + "Content-Length: 5\r\nContent-Length: 6\r\n\r\nhello!", k400,
         "conflicting Content-Length headers", "bad_request"},
        {"length_and_chunked", post + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
         k400, "conflicting Content-Length headers", "bad_request"},
        {"gzip_then_chunked", post + "Transfer-Encoding: gzip, chunked\r\n\r\n", k501,
         "failed to parse HTTP request: unsupported transfer encoding: gzip, chunked", "bad_request"},
        {"chunked_then_identity", post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n\r\n", k501,
         "failed to parse HTTP request: unsupported transfer encoding: chunked, identity", "bad_request"},
        {"chunk_size_zz", post + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", k400,
         "invalid chunked transfer encoding: invalid chunk-size value", "invalid_chunked_body"},
        {"chunk_size_sign_only", post + "Transfer-Encoding: chunked\r\n\r\n+\r\n", k400,
         "invalid chunked transfer encoding: invalid chunk-size value", "invalid_chunked_body"},
        {"chunk_without_terminator", post + "Transfer-Encoding: chunked\r\n\r\n3\r\nabcXY", k400,
         "invalid chunked transfer encoding: missing chunk terminator", "invalid_chunked_body"},
        {"chunk_line_not_utf8", post + "Transfer-Encoding: chunked\r\n\r\n3;\xff\r\nabc\r\n0\r\n\r\n", k400,
         "invalid chunked transfer encoding: invalid chunk-size line", "invalid_chunked_body"},
        // A bare LF (or another control byte) in a chunk-size line or a trailer line is
        // refused as in the head: a reader that ends lines at LF would frame the body
        // differently, and the trailer search would swallow a request hidden after it.
        {"chunk_extension_bare_lf", post + "Transfer-Encoding: chunked\r\n\r\n3;a\nb\r\nabc\r\n0\r\n\r\n", k400,
         "invalid chunked transfer encoding: invalid chunk-size line", "invalid_chunked_body"},
        {"chunk_extension_nul", post + "Transfer-Encoding: chunked\r\n\r\n3;a" + std::string(1, '\0') +
                                    "\r\nabc\r\n0\r\n\r\n",
         k400, "invalid chunked transfer encoding: invalid chunk-size line", "invalid_chunked_body"},
        {"trailer_bare_lf_hides_request",
         post + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\nX-Sum: 1\n\nGET /echo HTTP/1.1\r\nHost: t\r\n\r\n",
         k400, "invalid chunked transfer encoding: invalid trailer section", "invalid_chunked_body"},
        {"trailer_folded", post + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\nX-Sum: 1\r\n 2\r\n\r\n", k400,
         "invalid chunked transfer encoding: invalid trailer section", "invalid_chunked_body"},
        {"trailer_without_name", post + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n: 1\r\n\r\n", k400,
         "invalid chunked transfer encoding: invalid trailer section", "invalid_chunked_body"},
        {"length_over_limit", post + "Content-Length: 65\r\n\r\n", k413,
         "request body size 65 bytes exceeds maximum limit 64 bytes", "payload_too_large"},
        {"chunks_over_limit",
         post + "Transfer-Encoding: chunked\r\n\r\n20\r\n" + std::string(32, 'a') + "\r\n21\r\n", k413,
         "request body size 65 bytes exceeds maximum limit 64 bytes", "payload_too_large"},
        {"chunk_size_overflow", post + "Transfer-Encoding: chunked\r\n\r\n1\r\na\r\nFFFFFFFFFFFFFFFF\r\n", k413,
         "request body size 18446744073709551615 bytes exceeds maximum limit 64 bytes", "payload_too_large"},
        // Bounded input: a chunk-size line (extensions included) and the trailer section
        // may not grow without end.
        {"endless_chunk_extension",
         post + "Transfer-Encoding: chunked\r\n\r\n1;ext=" + std::string(17000, 'x'), k400,
         "invalid chunked transfer encoding: chunk-size line too long", "invalid_chunked_body"},
        {"endless_trailers",
         post + "Transfer-Encoding: chunked\r\n\r\n0\r\nX-Trailer: " + std::string(17000, 'y'), k431,
         "request headers exceeded size limit", "headers_too_large"},
        {"half_head_then_silence", "GET / HTTP/1.1\r\nHost: t\r\n", k408,
         "failed to read request timed out: Connection timed out", "timeout"},
        {"half_body_then_silence", post + "Content-Length: 10\r\n\r\nabc", k408,
         "failed to read body timed out: Resource temporarily unavailable", "timeout"},
    };
}

}  // namespace

// Sends each broken request on a new connection to one shared server, so a case also shows that
// the server still works after the errors before it.
TEST(HttpParseErrors, EachAnsweredWithItsCannedBytesAndClosed) {
    TestServer srv(echo_router(), small_limits());
    for (const auto& c : error_cases()) {
        SCOPED_TRACE(c.name);
        // Created anew for each case and before the request is sent, so the count of events below
        // covers this case alone and misses nothing.
        LogCapture log;
        Client client = srv.client();
        client.send(c.request);
        // Reads until the server closes, so equality proves both the exact answer and that nothing
        // follows it.
        EXPECT_EQ(client.read_rest(), c.answer);
        std::vector<std::string> events;
        // The event may be written after the client has seen the close, so the log is polled
        // rather than read once.
        ASSERT_TRUE(eventually([&] {
            events = log.with_message("http request parse failed");
            return !events.empty();
        }));
        ASSERT_EQ(events.size(), 1u);
        EXPECT_NE(events[0].find(fmt::format("\"error\":\"{}\"", c.logged)), std::string::npos) << events[0];
        EXPECT_NE(events[0].find(fmt::format("\"kind\":\"{}\"", c.kind)), std::string::npos) << events[0];
        // The client's port differs from run to run, so the check stops at the colon.
        EXPECT_NE(events[0].find("\"peer\":\"127.0.0.1:"), std::string::npos) << events[0];
    }
}

TEST(HttpParseErrors, ClientThatSendsNothingAndClosesGetsNoAnswer) {
    TestServer srv(echo_router(), small_limits());
    LogCapture log;
    Client client = srv.client();
    // Closes the sending side alone: the server sees the end of input, while the client can still
    // read and would notice an answer.
    client.stream().shutdown_write();
    EXPECT_EQ(client.read_rest(), "");
    ASSERT_TRUE(eventually([&] { return !log.with_message("http client closed connection").empty(); }));
    auto ev = log.with_message("http client closed connection")[0];
    EXPECT_NE(ev.find("\"level\":\"debug\""), std::string::npos);
    EXPECT_NE(ev.find("connection closed prematurely"), std::string::npos);
    // Checked after the debug event has arrived; earlier, an empty result could just mean that
    // nothing had been logged yet.
    EXPECT_TRUE(log.with_message("http request parse failed").empty());
}

TEST(HttpParseErrors, HeadEndingInsideAnOversizedReadIsAccepted) {
    // The limit is tested between reads: a head whose blank line lies in the buffer is
    // taken even when the buffer has grown past 16384 bytes.
    auto [client, server] = socket_pair();
    // The request line takes 20 bytes, "X: " 3, the value 16370 and the two line ends 4: 16397 in
    // all, 13 over the limit.
    std::string head = "GET /echo HTTP/1.1\r\nX: " + std::string(16370, 'a') + "\r\n\r\n";
    // The buffer starts with 16000 bytes, still under the limit, so the parser goes on to read.
    // The other 397 bytes are written to the socket before the parse begins and carry the total
    // past the limit together with the blank line.
    std::string pending = head.substr(0, 16000);
    ASSERT_TRUE(client.write_all(std::string_view(head).substr(16000)));
    auto req = request_parser::parse_buffered_http_request(server, pending, 1024);
    ASSERT_TRUE(req) << req.error().message();
    EXPECT_EQ(req->header("x")->size(), 16370u);
}

struct BodyCase {
    const char* name;
    std::string framing_and_body;  // header lines, blank line, body bytes
    std::string expected_body;
};

// Valid framings, each echoed back by the handler. All of them share one connection, so a body
// read too short or too long would also spoil the request after it.
TEST(HttpBodies, LengthDelimitedAndChunkedBodiesAreRead) {
    // Chunk sizes are hexadecimal in either case and may carry a plus sign: "1A" announces 26
    // bytes and "+a" 10. Two chunks of hexadecimal 20 make exactly 64 bytes, which is still
    // allowed. Repeated Content-Length headers pass when they agree, and identity before chunked
    // changes nothing.
    std::vector<BodyCase> cases = {
        {"length", "Content-Length: 5\r\n\r\nhello", "hello"},
        {"length_repeated_same", "Content-Length: 5\r\nContent-Length: 5\r\n\r\nhello", "hello"},
        {"length_with_spaces", "Content-Length:  5 \r\n\r\nhello", "hello"},
        {"length_zero", "Content-Length: 0\r\n\r\n", ""},
        {"no_framing", "\r\n", ""},
        {"length_at_limit", "Content-Length: 64\r\n\r\n" + std::string(64, 'z'), std::string(64, 'z')},
        {"chunked", "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", "hello world"},
        {"chunk_extension_hex_upper",
         "Transfer-Encoding: chunked\r\n\r\n1A;name=value\r\n" + std::string(26, 'q') + "\r\n0\r\n\r\n",
         std::string(26, 'q')},
        {"chunk_size_plus_lower", "Transfer-Encoding: chunked\r\n\r\n+a\r\n0123456789\r\n0\r\n\r\n", "0123456789"},
        {"trailers_dropped", "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\nX-Sum: 1\r\nX-More: 2\r\n\r\n", "abc"},
        {"chunk_extension_quoted_with_tab", "Transfer-Encoding: chunked\r\n\r\n3 ;\tname=\"a b\"\r\nabc\r\n0\r\n\r\n",
         "abc"},
        {"trailer_value_with_tab_and_no_space", "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\nX-Sum:\t1\t\r\n\r\n",
         "abc"},
        {"identity_then_chunked_one_header", "Transfer-Encoding: identity, chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n", "ok"},
        {"identity_then_chunked_two_headers",
         "Transfer-Encoding: identity\r\nTransfer-Encoding: Chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n", "ok"},
        {"chunks_up_to_limit",
         "Transfer-Encoding: chunked\r\n\r\n20\r\n" + std::string(32, 'a') + "\r\n20\r\n" + std::string(32, 'b') +
             "\r\n0\r\n\r\n",
         std::string(32, 'a') + std::string(32, 'b')},
    };
    TestServer srv(echo_router(), small_limits());
    Client client = srv.client();  // one keep-alive connection for all of them
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        client.send("POST /echo HTTP/1.1\r\nHost: t\r\n" + c.framing_and_body);
        auto r = client.response();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->code(), 200);
        EXPECT_EQ(r->body, c.expected_body);
    }
}

TEST(HttpBodies, ChunkedBodyArrivingByteByByteIsDecodedIncrementally) {
    auto [client, server] = socket_pair();
    // The third chunk is hexadecimal E, 14 bytes, and holds a blank line of its own; a decoder
    // that searched for a blank line instead of counting would stop there. The chunks add up to 4
    // + 5 + 14 = 23 bytes, then come a trailer and the start of another request.
    std::string body_part = "4\r\nWiki\r\n5;x=y\r\npedia\r\nE\r\n in\r\n\r\nchunks.\r\n0\r\nT: v\r\n\r\nNEXT";
    // The writer needs its own thread because the parse below blocks until the request is
    // complete. It uses `client` and `body_part` from this scope, so it must end before they do.
    std::thread writer([&, c = &client] {
        (void)c->write_all("POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n");
        for (char ch : body_part) {
            (void)c->write_all(std::string_view(&ch, 1));
            // The pause makes it likely that the parser wakes with a few bytes at a time, with
            // size lines and line ends cut anywhere.
            std::this_thread::sleep_for(100us);
        }
    });
    std::string pending;
    auto req = request_parser::parse_buffered_http_request(server, pending, 1024);
    // Must come before the ASSERT: a failed one returns from the test, and destroying a thread
    // that is still joinable terminates the program.
    writer.join();
    ASSERT_TRUE(req) << req.error().message();
    EXPECT_EQ(req->body, "Wikipedia in\r\n\r\nchunks.");
    // What follows the body stays for the next request (it may still be arriving).
    EXPECT_TRUE(std::string("NEXT").starts_with(pending));
}

// Drives the decoder by hand, with input cut at awkward places. State between calls lives in
// `dec`, so the caller just appends new bytes to `buf` and calls again with the same two objects.
TEST(HttpBodies, DecoderKeepsItsStateAndConsumesInput) {
    request_parser::ChunkedDecoder dec;
    std::string buf = "5\r\nhel";
    auto r = request_parser::decode_chunked(dec, buf, 100);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, request_parser::ChunkProgress::Incomplete);
    EXPECT_EQ(buf, "");  // consumed, never looked at again
    EXPECT_EQ(dec.body, "hel");
    // Supplies the two missing bytes of the 5-byte chunk and its line end, then cuts the last size
    // line between CR and LF.
    buf += "lo\r\n0\r";
    EXPECT_EQ(*request_parser::decode_chunked(dec, buf, 100), request_parser::ChunkProgress::Incomplete);
    buf += "\nX: 1\r";
    EXPECT_EQ(*request_parser::decode_chunked(dec, buf, 100), request_parser::ChunkProgress::Incomplete);
    // Ends the trailer line and adds the blank line that completes the body. The decoder must stop
    // right there and leave "GET" for the next request.
    buf += "\n\r\nGET";
    EXPECT_EQ(*request_parser::decode_chunked(dec, buf, 100), request_parser::ChunkProgress::Complete);
    EXPECT_EQ(dec.body, "hello");
    EXPECT_EQ(buf, "GET");
}

TEST(HttpPipelining, TwoRequestsInOneWriteAreBothAnsweredInOrder) {
    TestServer srv(echo_router(), small_limits());
    Client client = srv.client();
    // The literals join into a single write of three requests. No separator follows "first", so
    // only the length of 5 tells where the next request starts.
    client.send(
        "POST /echo HTTP/1.1\r\nContent-Length: 5\r\n\r\nfirst"
        "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n6\r\nsecond\r\n0\r\n\r\n"
        "GET /echo?a=1 HTTP/1.1\r\n\r\n");
    // The declarators are evaluated from left to right, so a, b and c hold the answers in the
    // order they arrive.
    auto a = client.response(), b = client.response(), c = client.response();
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(a->body, "first");
    EXPECT_EQ(b->body, "second");
    EXPECT_EQ(c->header("x-query"), "a=1;");
}

TEST(HttpPipelining, BytesOfTheNextRequestStayPending) {
    auto [client, server] = socket_pair();
    // Both requests are written before any parsing, so the first read may well bring in bytes of
    // the second.
    ASSERT_TRUE(client.write_all("GET /a HTTP/1.1\r\nContent-Length: 2\r\n\r\nxyGET /b HTTP/1.1\r\n\r\n"));
    std::string pending;
    auto first = request_parser::parse_buffered_http_request(server, pending, 100);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->path, "/a");
    EXPECT_EQ(first->body, "xy");
    EXPECT_EQ(pending, "GET /b HTTP/1.1\r\n\r\n");
    // Nothing more is sent, so this request has to be served from what the first call left in
    // `pending`; the same string must be passed to each parse on a connection.
    auto second = request_parser::parse_buffered_http_request(server, pending, 100);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->path, "/b");
    EXPECT_EQ(pending, "");
}

// One request with many oddities, to fix what is kept as sent (method, path, raw header bytes) and
// what is normalised (header names, spaces around values, the query map).
TEST(HttpRequestRecord, FieldsLookupsAndQuery) {
    auto [client, server] = socket_pair();
    ASSERT_TRUE(client.write_all(
        "get /p%20q/r?a=1&b&a=2&d=x+y&e=%zz&=v HTTP/1.0\r\nAccept: one\r\naccept:  two \r\nX-Raw: \xff\r\n\r\n"));
    std::string pending;
    auto req = request_parser::parse_buffered_http_request(server, pending, 100);
    ASSERT_TRUE(req);
    EXPECT_EQ(req->method, "get");
    EXPECT_EQ(req->path, "/p%20q/r");
    EXPECT_EQ(req->version, Version::Http10);
    // The later "a" wins, "b" without an equals sign is dropped, "+" becomes a space, the invalid
    // escape "%zz" stays as it is, and "=v" gives an empty name.
    std::map<std::string, std::string> want{{"a", "2"}, {"d", "x y"}, {"e", "%zz"}, {"", "v"}};
    EXPECT_EQ(req->query, want);
    EXPECT_EQ(req->query_param("d"), "x y");
    EXPECT_FALSE(req->query_param("b"));
    ASSERT_EQ(req->headers.size(), 3u);
    EXPECT_EQ(req->headers[0].first, "accept");
    // A single lookup ignores case and returns the first value; header_values below returns both,
    // in the order sent.
    EXPECT_EQ(req->header("ACCEPT"), "one");
    EXPECT_EQ(req->header_values("Accept"), (std::vector<std::string_view>{"one", "two"}));
    EXPECT_EQ(req->header("x-raw"), "\xff");
    // The text is rebuilt from the record: the target appears exactly as sent, including "b" and
    // both "a" values that the query map lost, while header names are in lower case and values
    // trimmed.
    EXPECT_EQ(req->to_text(),
              "get /p%20q/r?a=1&b&a=2&d=x+y&e=%zz&=v HTTP/1.0\r\naccept: one\r\naccept: two\r\nx-raw: \xff\r\n\r\n");
}

// The target is split at the first question mark only, so a later one stays in the value. A target
// without any gives an empty map.
TEST(HttpRequestRecord, SplitTargetKeepsLaterQuestionMarks) {
    auto [path, query] = request_parser::split_target("/a?b=c?d");
    EXPECT_EQ(path, "/a");
    EXPECT_EQ(query.at("b"), "c?d");
    EXPECT_EQ(request_parser::split_target("/only").second.size(), 0u);
}

TEST(HttpDebugEvent, CredentialsCapabilitiesAndQueryValuesAreRedacted) {
    TestServer srv(echo_router(), small_limits());
    LogCapture log;
    Client client = srv.client();
    // 64 characters that are all hexadecimal digits, the same shape as the session value requested
    // below; both path segments are expected as "*token".
    std::string token(64, 'a');
    auto r = client.get("/api/invites/" + token + "/redeem?code=secret&flag",
                        "Authorization: Bearer abc\r\nCookie: s=1\r\nX-Bin: \xfe\r\nX-Same: 1\r\nX-Same: 2\r\n");
    ASSERT_TRUE(r);
    // The answer does not matter here; the request is made for its debug event.
    client.get("/api/passkey/session/0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");
    auto events = log.with_message("complete_path, headers_method");
    ASSERT_EQ(events.size(), 2u);
    const auto& e = events[0];
    EXPECT_NE(e.find("\"module\":\"httplib::request_parser\""), std::string::npos);
    EXPECT_NE(e.find("\"function\":\"parse_buffered_http_request\""), std::string::npos);
    // Values in the query are masked but names stay readable, and "flag", which has no value, gets
    // no mask.
    EXPECT_NE(e.find("\"complete_path\":\"/api/invites/*token/redeem?code=***&flag\""), std::string::npos) << e;
    EXPECT_NE(e.find("\"authorization\":\"***\""), std::string::npos);
    EXPECT_NE(e.find("\"cookie\":\"***\""), std::string::npos);
    // A value that is not valid UTF-8 appears as an empty string. Of a repeated header the event
    // shows the last value, unlike header(), which returns the first.
    EXPECT_NE(e.find("\"x-bin\":\"\""), std::string::npos);
    EXPECT_NE(e.find("\"x-same\":\"2\""), std::string::npos);
    EXPECT_NE(e.find("\"method\":\"GET\""), std::string::npos);
    EXPECT_NE(e.find("\"version\":\"HTTP/1.1\""), std::string::npos);
    // These look through the entire event, so a secret that slipped into some other field would be
    // caught too.
    EXPECT_EQ(e.find(token), std::string::npos);
    EXPECT_EQ(e.find("secret"), std::string::npos);
    EXPECT_EQ(e.find("Bearer"), std::string::npos);
    EXPECT_NE(events[1].find("\"complete_path\":\"/api/passkey/session/*token\""), std::string::npos) << events[1];
}

// Calls the redaction directly, without a server, to show how the placeholder follows the form of
// the segment: a UUID gives "*uuid", a name-like invite "*slug".
TEST(HttpDebugEvent, RedactedTargetForms) {
    using request_parser::redacted_target;
    EXPECT_EQ(redacted_target("/api/passkey/session/123e4567-e89b-12d3-a456-426614174000"),
              "/api/passkey/session/*uuid");
    EXPECT_EQ(redacted_target("/api/invites/my-token_x/redeem"), "/api/invites/*slug/redeem");
    EXPECT_EQ(redacted_target("/api/sync/pull?scope=user%2Fbob&since=5"), "/api/sync/pull?scope=***&since=***");
    // Empty segments and the trailing slash survive, so a path with nothing to hide is logged
    // exactly as it was requested.
    EXPECT_EQ(redacted_target("/a//b/"), "/a//b/");
}
