#include <gtest/gtest.h>

#include "operator/client.h"
#include "operator/defaults.h"

namespace molv::op {
namespace {

// A build for a real service sets its own origins; whatever they are, sign-in must accept them.
TEST(Defaults, BuiltInOriginsAreValid) {
  EXPECT_NO_THROW(Origin(kDefaultManagementOrigin));
  EXPECT_NO_THROW(Origin(kDefaultBrowserOrigin));
  EXPECT_TRUE(kDefaultManagementOrigin.starts_with("https://"));
  EXPECT_TRUE(kDefaultBrowserOrigin.starts_with("https://"));
}

}  // namespace
}  // namespace molv::op
