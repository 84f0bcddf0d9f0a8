// The stall time-out of the model download: a server that stops sending mid-body.

#include "download_fixture.hpp"

namespace {

using namespace vision_test;
using DownloadTest = Fixture;

TEST_F(DownloadTest, StallFailsAndKeepsThePart) {
    // curl measures the speed over a window of a few seconds, so the stall must outlast it.
    options.stall_timeout_s = 1;
    server.push({head("200 OK", {"Content-Length: 5000"}) + body.substr(0, 1000), 15000});
    auto r = run();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), VisionError::Kind::Http);
    EXPECT_NE(r.error().message().find("too slow"), std::string::npos) << r.error().message();
    ASSERT_TRUE(fs::exists(part()));
    EXPECT_TRUE(read_all(part()) == body.substr(0, 1000));
}

}  // namespace
