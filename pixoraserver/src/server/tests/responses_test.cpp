// JSON answers, error answers and the mapping of store errors.

#include <gtest/gtest.h>

#include <string>

#include "pixoraserver_server/responses.hpp"

using namespace pixoraserver::server;
using pixoraserver::repo::RepoError;

namespace {
// Takes the response by value and empties its body, so a test checks status and headers first and
// calls this last.
std::string bytes(httplib::Response r) { return std::move(r.body).into_bytes().value(); }
}  // namespace

TEST(Responses, UnauthorizedExampleByteForByte) {
    auto r = error_response(status(401), ErrorCode::Unauthorized, "missing bearer token");
    EXPECT_EQ(r.status.code, 401);
    EXPECT_EQ(r.status.reason, "Unauthorized");
    const std::string body = R"({"code":"unauthorized","message":"missing bearer token"})";
    ASSERT_EQ(r.headers.size(), 2u);
    EXPECT_EQ(r.headers[0], (std::pair<std::string, std::string>{"Content-Type", "application/json"}));
    // The length is computed from the expected text, so a changed message needs an edit in one
    // place only.
    EXPECT_EQ(r.headers[1], (std::pair<std::string, std::string>{"Content-Length", std::to_string(body.size())}));
    EXPECT_EQ(bytes(std::move(r)), body);
}

TEST(Responses, MessagesAreEscapedAndCountedInBytes) {
    auto r = error_response(status(400), ErrorCode::InvalidRequest, "a\"b\\c\n\x01 \xC3\xA9");
    const std::string body = R"({"code":"invalid_request","message":"a\"b\\c\n\u0001 )" "\xC3\xA9\"}";
    EXPECT_EQ(*r.header("content-length"), std::to_string(body.size()));
    EXPECT_EQ(bytes(std::move(r)), body);
}

TEST(Responses, SerializeFailureFallsBackTo40Bytes) {
    // The callback stands for a serializer that gives up. The 200 asked for must then be dropped
    // for a 500 with a fixed body: 10 bytes up to the opening quote of the text, 28 of text and 2
    // to close make 40.
    auto r = json_response_with(status(200), [](std::string&) { return false; });
    EXPECT_EQ(r.status.code, 500);
    EXPECT_EQ(r.status.reason, "Internal Server Error");
    EXPECT_EQ(*r.header("Content-Type"), "application/json");
    EXPECT_EQ(*r.header("Content-Length"), "40");
    EXPECT_EQ(bytes(std::move(r)), R"({"error":"failed to serialize response"})");
}

TEST(Responses, RepoErrorMapping) {
    struct Case {
        RepoError error;
        int code;
        std::string body;
    };
    // The first three rows carry internal detail (a disk error, a checksum, a full device) that
    // must not reach the client, so they share one fixed text. Not-found, forbidden and invalid
    // messages go out as they are, while a blob mismatch hides the hash it was built with.
    const Case cases[] = {
        {RepoError::sqlite("disk I/O error"), 500, R"({"code":"internal","message":"internal error"})"},
        {RepoError::migration("checksum"), 500, R"({"code":"internal","message":"internal error"})"},
        {RepoError::io("No space left on device"), 500, R"({"code":"internal","message":"internal error"})"},
        {RepoError::not_found("user"), 404, R"({"code":"not_found","message":"user"})"},
        {RepoError::forbidden("not a member of this scope"), 403,
         R"({"code":"forbidden","message":"not a member of this scope"})"},
        {RepoError::invalid("hash: bad"), 400, R"({"code":"invalid_request","message":"hash: bad"})"},
        {RepoError::blob_mismatch(std::string(64, 'a')), 400,
         R"({"code":"invalid_request","message":"content does not match hash"})"},
    };
    for (const auto& c : cases) {
        auto r = repo_error_response(c.error);
        // The error's own message is printed on failure to tell which row broke, since several
        // rows share a status and body.
        EXPECT_EQ(r.status.code, c.code) << c.error.message();
        EXPECT_EQ(bytes(std::move(r)), c.body) << c.error.message();
    }
}
