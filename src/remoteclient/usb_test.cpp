#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "remoteclient/internal/link.h"
#include "remoteclient/internal/usb.h"
#include "testing/http_server.h"
#include "testing/testing.h"

namespace molv::remoteclient {
namespace {

using namespace std::chrono_literals;
using testing::ServerTLS;
using testing::TestServer;

// A device that accepts the connection and then says nothing: the plain one not even during the
// TLS handshake, the TLS one not to the upgrade request. The dial must give up on each by the
// transport's limit of that phase, well before the step's, which here is far off.
TEST(USB, TheDialHasTheTransportsLimitsOfItsOwn) {
  const auto silent = [](const std::string&) { return testing::Reply{"", true}; };
  TestServer plain(silent);
  const auto device = testing::MakeSelfSignedEd25519("device");
  TestServer secure(silent, ServerTLS{device.certPEM, device.keyPEM});
  struct Case {
    const char* what;
    const TestServer& server;
    usbTransportLimits limits;
    std::string error;
  } cases[] = {
      {"handshake", plain, {100ms, 20s}, "websocket: TLS handshake timeout"},
      {"upgrade", secure, {20s, 100ms}, "websocket: timeout awaiting response headers"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string url =
        "wss://127.0.0.1:" + std::to_string(c.server.Port()) + "/v1/usb/connect";
    EXPECT_EQ(testing::ErrorOf([&] {
                dialUSB(Context::WithTimeout(Context::Background(), 30s),
                        url,
                        linkTLS(freshLinkKey()),
                        {},
                        c.limits);
              }),
              c.error);
  }
}

}  // namespace
}  // namespace molv::remoteclient
