// The child-process transport with its real 30-second wait.
#include <gtest/gtest.h>

#include <chrono>

#include "mcp/transport.hpp"

TEST(StdioTransportSlow, SilentChildTimesOutAfterThirtySeconds) {
    auto t = mcp::transport::make_transport(
        mcp::TransportConfig{mcp::TransportConfig::Stdio{MCP_FAKE_CHILD, {"read"}, std::nullopt}}, {});
    ASSERT_TRUE(t);
    const auto t0 = std::chrono::steady_clock::now();
    auto r = (*t)->request(mcp::protocol::JsonRpcRequest::create("ping", std::nullopt));
    const auto waited = std::chrono::steady_clock::now() - t0;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Transport error: Request timeout");
    EXPECT_GE(waited, std::chrono::seconds(30));
    EXPECT_LT(waited, std::chrono::seconds(40));
    EXPECT_TRUE((*t)->close());
}
