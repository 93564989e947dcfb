#include "net/http.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <winsock2.h>
#endif

#include <algorithm>
#include <atomic>
#include <cctype>
#include <thread>

#include "core/ascii.h"
#include "core/error.h"
#include "net/testing/http.h"
#include "platform/os_error.h"
#include "testing/http_server.h"
#include "testing/testing.h"

namespace molv::net {
namespace {

using testing::ErrorOf;
using testing::Reply;
using testing::ScopedEnv;
using testing::TestServer;

using namespace httptest;

TEST(HTTPClientTest, SequentialRequestsReuseOneConnection) {
  TestServer server(okWith("again"));
  Client client(options());
  for (int i = 0; i < 3; ++i) {
    auto response = client.Do(Context::Background(), Request("GET", server.Origin() + "/r"));
    EXPECT_EQ(response.ReadBody(10).bytes, "again");
  }
  EXPECT_EQ(server.Requests().size(), 3u);
  EXPECT_EQ(server.Connections(), 1);
  client.CloseIdleConnections();
  client.Do(Context::Background(), Request("GET", server.Origin() + "/r")).ReadBody(10);
  EXPECT_EQ(server.Connections(), 2);
}

TEST(HTTPClientTest, PerHostLimitMakesRequestsWaitForAConnection) {
  TestServer server(okWith("x"));
  ClientOptions o = options();
  o.maxConnsPerHost = 1;
  Client client(o);
  auto held = std::make_optional(client.Do(Context::Background(), Request("GET", server.Origin())));
  // The only connection is busy until the first body is read, so the second request waits for it
  // and its context ends first.
  auto ctx = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(200));
  EXPECT_EQ(ErrorOf([&] { client.Do(ctx, Request("GET", server.Origin() + "/2")); }),
            "Get \"" + server.Origin() + "/2\": context deadline exceeded");
  EXPECT_EQ(server.Connections(), 1);
  EXPECT_EQ(held->ReadBody(10).bytes, "x");
  held.reset();
  EXPECT_EQ(client.Do(Context::Background(), Request("GET", server.Origin())).ReadBody(1).bytes,
            "x");
  EXPECT_EQ(server.Connections(), 1);
}

TEST(HTTPClientTest, ConcurrentRequestsShareThePerHostLimit) {
  TestServer server(okWith("shared"));
  ClientOptions o = options();
  o.maxConnsPerHost = 2;
  Client client(o);
  std::atomic<int> ok = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 5; ++j) {
        auto response = client.Do(Context::Background(), Request("GET", server.Origin()));
        if (response.ReadBody(10).bytes == "shared") ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 30);
  EXPECT_LE(server.Connections(), 2);
}

TEST(HTTPClientTest, IdleConnectionsExpire) {
  TestServer server(okWith("x"));
  ClientOptions o = options();
  o.idleTimeout = std::chrono::milliseconds(50);
  Client client(o);
  client.Do(Context::Background(), Request("GET", server.Origin())).ReadBody(1);
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  client.Do(Context::Background(), Request("GET", server.Origin())).ReadBody(1);
  EXPECT_EQ(server.Connections(), 2);
}


}  // namespace
}  // namespace molv::net
