/*
 * Tests for the network-free steps of USB discovery: the probe datagram, the choice of each
 * interface's link-local source, the filtering of interfaces to probe, the judging of replies, and
 * discoverWith driven by a table-based prober in place of the UDP one. Small helpers build
 * interfaces and replies, so each case changes one thing from a shape the code accepts.
 */
#include "usbrecovery/discovery.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "core/json.h"
#include "testing/testing.h"
#include "usbrecovery/internal/discovery.h"

namespace molv::usbrecovery {
namespace {

using molv::testing::ErrorOf;

// discoverWith gives this single error both when the filter leaves nothing to probe and when the
// probes get no answer.
constexpr const char* kNoneFound =
    "no Molvex USB recovery interface found; use a data cable in the device USB port and a "
    "USB-recovery-capable image";
// Nonce and device ID are 64 characters long; the acceptReply cases show that a 63-character
// device ID is ignored.
const std::string kNonce(64, 'c');
const std::string kDevice(64, 'd');

platform::InterfaceAddress v6(std::array<std::uint8_t, 16> bytes, int prefix = 64) {
  return platform::InterfaceAddress{false, bytes, prefix};
}
const auto kLinkLocal = v6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
const auto kLinkLocal2 = v6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2});
const auto kGlobal = v6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
const auto kMapped = v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0xfe, 0x80, 0, 1});
const platform::InterfaceAddress kIPv4{true, {192, 168, 7, 1}, 24};

// Builds an interface that is up and not loopback unless told otherwise; the field after loopback
// is always set to its opposite.
platform::NetworkInterface iface(std::string name, std::uint32_t index,
                                 std::vector<platform::InterfaceAddress> addresses, bool up = true,
                                 bool loopback = false) {
  return platform::NetworkInterface{
      std::move(name), index, up, loopback, !loopback, std::move(addresses)};
}

// With its defaults this encodes a reply that acceptReply takes for kNonce, so each ignored case
// below differs from an accepted one in a single argument.
std::string reply(std::string_view nonce = kNonce, std::int64_t port = 9444,
                  std::string device = kDevice, std::string type = "molvex-usb-v1") {
  Discovery d;
  d.Type = std::move(type);
  d.Nonce = nonce;
  d.DeviceID = std::move(device);
  d.Board = "rpi5";
  d.Port = port;
  return json::Encode(d);
}

TEST(DiscoveryTest, ProbeIsTheTypeAndNonceAlone) {
  // The match is exact, so it also fixes the member order: type first, then nonce, and nothing
  // else.
  EXPECT_EQ(probeDatagram(kNonce), R"({"type":"molvex-usb-v1","nonce":")" + kNonce + "\"}");
}

TEST(DiscoveryTest, LinkLocalTakesTheFirstLinkLocalUnicastAddress) {
  // The list holds fe80::2 before fe80::1, so taking the first link-local address gives ::2; the
  // zone is the interface name and the index comes from the interface.
  const ZonedAddress a =
      linkLocal(iface("usb0", 7, {kIPv4, kMapped, kGlobal, kLinkLocal2, kLinkLocal}));
  EXPECT_EQ(a.Text(), "fe80::2%usb0");
  EXPECT_EQ(a.Index, 7u);
  // IPv4, global and mapped addresses alone give no link-local source, and that is an error rather
  // than an empty result.
  EXPECT_EQ(ErrorOf([] {
              linkLocal(iface("usb0", 7, {kIPv4, kGlobal, kMapped}));
            }),
            "USB IPv6 link-local address is not ready");
}

TEST(DiscoveryTest, ProbesOnlyUpLinksWithALinkLocalAddress) {
  const std::vector<platform::NetworkInterface> all = {
      iface("lo", 1, {kLinkLocal}, true, true),
      iface("down0", 2, {kLinkLocal}, false),
      iface("v4only", 3, {kIPv4}),
      iface("global", 4, {kGlobal}),
      iface("Ethernet 2", 5, {kIPv4, kLinkLocal}),
      iface("usb0", 6, {kLinkLocal2}),
  };
  std::vector<std::string> names;
  for (const Candidate& c : discoveryCandidates(all, "")) names.push_back(c.Interface.Name);
  // lo is dropped as loopback and down0 as down; v4only and global are dropped because they lack a
  // link-local address. The rest keep their input order.
  EXPECT_EQ(names, (std::vector<std::string>{"Ethernet 2", "usb0"}));
  ASSERT_EQ(discoveryCandidates(all, "usb0").size(), 1u);
  // The name filter is exact and case-sensitive, and naming an interface that fails the checks
  // gives no candidates rather than an error.
  EXPECT_TRUE(discoveryCandidates(all, "USB0").empty());
  EXPECT_TRUE(discoveryCandidates(all, "down0").empty());
}

TEST(DiscoveryTest, MoreThanSixtyFourInterfacesFailWhateverTheFilter) {
  std::vector<platform::NetworkInterface> all;
  for (std::uint32_t i = 0; i < 64; ++i) all.push_back(iface("eth" + std::to_string(i), i, {}));
  EXPECT_NO_THROW(discoveryCandidates(all, ""));
  // The sixty-fifth interface makes the call fail even with the usb0 filter, and usb0 alone would
  // be a candidate, so the count is checked before the filter is applied.
  all.push_back(iface("usb0", 65, {kLinkLocal}));
  for (const char* filter : {"", "usb0"}) {
    EXPECT_EQ(ErrorOf([&] { discoveryCandidates(all, filter); }),
              "too many network interfaces for USB discovery");
  }
}

TEST(DiscoveryTest, AcceptsOnlyALinkLocalReplyToItsOwnProbe) {
  // Host is the text of the source address with its zone, and Source keeps the index given here.
  const ZonedAddress source{kLinkLocal.Bytes, "Ethernet 2", 5};
  const auto accepted = acceptReply(reply(), kNonce, source);
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->DeviceID, kDevice);
  EXPECT_EQ(accepted->Board, "rpi5");
  EXPECT_EQ(accepted->Host, "fe80::1%Ethernet 2");
  EXPECT_EQ(accepted->Source.Index, 5u);

  struct ReplyCase {
    const char* name;
    std::string datagram;
    std::array<std::uint8_t, 16> from;
  } ignored[] = {
      {"port", reply(kNonce, 9443), kLinkLocal.Bytes},
      {"no port", reply(kNonce, 0), kLinkLocal.Bytes},
      {"short device", reply(kNonce, 9444, std::string(63, 'd')), kLinkLocal.Bytes},
      {"foreign nonce", reply(std::string(64, 'e')), kLinkLocal.Bytes},
      {"type", reply(kNonce, 9444, kDevice, "molvex-usb-v2"), kLinkLocal.Bytes},
      {"global source", reply(), kGlobal.Bytes},
      {"mapped source", reply(), kMapped.Bytes},
      {"not json", "molvex", kLinkLocal.Bytes},
      {"port as text", R"({"type":"molvex-usb-v1","port":"9444"})", kLinkLocal.Bytes},
  };
  for (const auto& c : ignored) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(acceptReply(c.datagram, kNonce, ZonedAddress{c.from, "usb0", 6}));
  }
}

// A prober that answers from a table: for each interface, the devices that reply on it.
Prober answering(std::vector<std::pair<std::string, std::vector<std::string>>> table,
                 std::atomic<int>* probes = nullptr) {
  return
      [table, probes](
          const Context& ctx, const Candidate& c, const std::function<bool(Discovery)>& deliver) {
        // discoverWith must hand each probe a context with a deadline, even when it was given
        // Context::Background.
        EXPECT_TRUE(ctx.Deadline().has_value());
        if (probes != nullptr) ++*probes;
        for (const auto& [name, devices] : table) {
          if (name != c.Interface.Name) continue;
          for (const std::string& device : devices) {
            // The candidate's own address stands in as the reply's source, so replies are judged
            // as real ones would be; a rejected reply or a false from deliver ends this probe.
            auto d = acceptReply(reply(kNonce, 9444, device), kNonce, c.Local);
            if (!d || !deliver(*d)) return;
          }
        }
      };
}

TEST(DiscoveryTest, ListsEachDeviceOncePerInterface) {
  const std::vector<platform::NetworkInterface> all = {iface("usb0", 6, {kLinkLocal}),
                                                       iface("usb1", 7, {kLinkLocal2})};
  const std::string other(64, 'f');
  const auto found =
      discoverWith(Context::Background(),
                   all,
                   "",
                   answering({{"usb0", {kDevice, kDevice, other}}, {"usb1", {kDevice}}}));
  std::vector<std::string> seen;
  for (const Discovery& d : found) seen.push_back(d.DeviceID.substr(0, 1) + "@" + d.Host);
  std::sort(seen.begin(), seen.end());
  // The repeat of kDevice on usb0 collapses, while kDevice on usb1 stays as a separate entry,
  // which gives three; sorting makes the check independent of reply order.
  EXPECT_EQ(seen, (std::vector<std::string>{"d@fe80::1%usb0", "d@fe80::2%usb1", "f@fe80::1%usb0"}));
}

TEST(DiscoveryTest, NothingToProbeOrNoAnswerIsTheCableHint) {
  const std::vector<platform::NetworkInterface> all = {iface("usb0", 6, {kLinkLocal})};
  std::atomic<int> probes = 0;
  // The filter usb9 matches nothing, so no probe is sent and the prober is never called.
  EXPECT_EQ(
      ErrorOf([&] { discoverWith(Context::Background(), all, "usb9", answering({}, &probes)); }),
      kNoneFound);
  EXPECT_EQ(probes, 0);
  // With usb0 probed once and no reply, the same hint comes back; probes counts across both calls,
  // hence 1.
  EXPECT_EQ(ErrorOf([&] { discoverWith(Context::Background(), all, "", answering({}, &probes)); }),
            kNoneFound);
  EXPECT_EQ(probes, 1);
}

}  // namespace
}  // namespace molv::usbrecovery
