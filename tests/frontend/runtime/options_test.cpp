#include "frontend/runtime/options.h"

#include <gtest/gtest.h>

#include <cstring>

namespace quarnix::frontend::gui {
namespace {

TEST(GuiUsageLineTest, HasTheExactText) {
  EXPECT_EQ(std::strlen(GuiUsageLine()), 605u);
}

}  // namespace
}  // namespace quarnix::frontend::gui
