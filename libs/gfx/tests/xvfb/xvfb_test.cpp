#include <gtest/gtest.h>

#include <cstdlib>

#include "xwindow.hpp"

namespace {

TEST(Xvfb, FixtureGivesADisplay) {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr);
    EXPECT_STREQ(std::getenv("SDL_VIDEODRIVER"), "x11");
    xtest::Display d;
    EXPECT_TRUE(d.ok());
}

}  // namespace
