/*
 * Checks NetworkInterfaces against the loopback interface: its flags, its index as
 * /sys/class/net/lo/ifindex reports it, and, when up, an IPv4 address 127.x.x.1 with prefix 8.
 */
#include "platform/network.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <fstream>

namespace molv::platform {
namespace {

// Every Linux machine has its loopback interface, with 127.0.0.1/8 when it is up.
TEST(NetworkTest, ListsTheLoopbackInterfaceWithItsIndexAndAddresses) {
  const auto all = NetworkInterfaces();
  const auto lo = std::find_if(
      all.begin(), all.end(), [](const NetworkInterface& i) { return i.Name == "lo"; });
  ASSERT_NE(lo, all.end());
  EXPECT_TRUE(lo->Loopback);
  EXPECT_FALSE(lo->Broadcast);
  std::uint32_t index = 0;
  std::ifstream("/sys/class/net/lo/ifindex") >> index;
  EXPECT_EQ(lo->Index, index);
  // The address is checked only while the interface is up.
  if (!lo->Up) GTEST_SKIP() << "loopback is down here";
  const bool has = std::any_of(lo->Addresses.begin(), lo->Addresses.end(), [](const auto& a) {
    return a.IPv4 && a.Bytes[0] == 127 && a.Bytes[3] == 1 && a.PrefixLength == 8;
  });
  EXPECT_TRUE(has);
}

}  // namespace
}  // namespace molv::platform
