/*
 * Pins the hash of one id string to a fixed value and checks that an element keyed with that
 * string carries the same hash.
 */
#include <gtest/gtest.h>

#include "pixorafe/views/element_id.hpp"
#include "ui/element/element.hpp"

namespace {

TEST(ElementId, SameAsTheElementKey) {
  ui::element::FrameArena a;
  auto e = ui::element::spacer<int>(a).key("win-close");
  EXPECT_EQ(pixorafe::views::element_id("win-close"), 0x8a1e61c5a3a709b4ULL);
  EXPECT_EQ(e.core().key, pixorafe::views::element_id("win-close"));
  EXPECT_NE(pixorafe::views::element_id(""), pixorafe::views::element_id("win-min"));
}

}  // namespace
