// The child-process transport's wait for an answer: 30 seconds unless the caller sets another.
#include <gtest/gtest.h>

#include <chrono>

#include "mcp/transport.hpp"

using namespace std::chrono_literals;

TEST(StdioTransportSlow, SilentChildTimesOutAfterTheRequestTimeout) {
    // What a caller that sets nothing gets.
    EXPECT_EQ(mcp::transport::TransportOptions{}.stdio_request_timeout, 30s);
    // A child that reads the request and never answers: the request waits out the set time, no less.
    const auto timeout = 1500ms;
    auto t = mcp::transport::make_transport(
        mcp::TransportConfig{mcp::TransportConfig::Stdio{MCP_FAKE_CHILD, {"read"}, std::nullopt}}, {},
        mcp::transport::TransportOptions{timeout});
    ASSERT_TRUE(t);
    const auto t0 = std::chrono::steady_clock::now();
    auto r = (*t)->request(mcp::protocol::JsonRpcRequest::create("ping", std::nullopt));
    const auto waited = std::chrono::steady_clock::now() - t0;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Transport error: Request timeout");
    EXPECT_GE(waited, timeout);
    EXPECT_LT(waited, timeout + 10s);
    EXPECT_TRUE((*t)->close());
}
