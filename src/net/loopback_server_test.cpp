/*
 * Tests LoopbackServer through a plain TCP client. The fixture's handler records every request
 * under a mutex and always answers 201 with two headers and the body "made\n". talk writes raw
 * bytes and reads until the server closes. The tests cover the address, pipelined requests, the
 * 431 path and listening after Shutdown.
 */
#include "net/loopback_server.h"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <mutex>
#include <string>
#include <vector>

#include "core/error.h"
#include "testing/testing.h"

namespace molv::net {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

int portOf(const std::string& address) { return std::stoi(address.substr(address.rfind(':') + 1)); }

// Sends the bytes as they are and returns everything the server wrote until it closed.
std::string talk(const std::string& address, const std::string& request) {
  asio::io_context ioc;
  tcp::socket socket(ioc);
  socket.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"),
                               static_cast<unsigned short>(portOf(address))));
  asio::write(socket, asio::buffer(request));
  std::string reply;
  boost::system::error_code ec;
  // Reads until the server closes and ignores the end-of-file error. A request must therefore make
  // the server close, or this waits for the server's timeout.
  asio::read(socket, asio::dynamic_buffer(reply), ec);
  return reply;
}

struct Seen {
  std::string method, target;
  std::vector<std::string> hosts;
};

class LoopbackServerTest : public ::testing::Test {
 protected:
  LoopbackServerTest()
      : server_([this](const LoopbackRequest& req) {
          // The handler runs on the server's thread while the test calls seen() on its own.
          std::lock_guard lock(mu_);
          // Copied, because the request's views are valid only during this call.
          Seen s{std::string(req.method), std::string(req.target), {}};
          for (auto h : req.hosts) s.hosts.emplace_back(h);
          seen_.push_back(s);
          return LoopbackReply{201, {{"X-One", "1"}, {"Content-Type", "text/plain"}}, "made\n"};
        }) {
    // A server that stops on its own fails the test.
    server_.Start([](std::exception_ptr) { ADD_FAILURE() << "server stopped by itself"; });
  }

  std::vector<Seen> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

  std::mutex mu_;
  std::vector<Seen> seen_;
  // Declared last so it is destroyed first; its Shutdown joins the server thread before mu_ and
  // seen_ go away.
  LoopbackServer server_;
};

TEST_F(LoopbackServerTest, ListensOnTheLoopbackAddress) {
  EXPECT_TRUE(server_.Address().starts_with("127.0.0.1:")) << server_.Address();
  EXPECT_GT(portOf(server_.Address()), 0);
}

TEST_F(LoopbackServerTest, HandlerAnswersEachRequest) {
  // Two requests in one write on one connection: the POST carries a 3-byte body as its
  // Content-Length says, and the GET asks for the close that ends talk.
  auto reply = talk(server_.Address(),
                        "POST /a%20b?x=1 HTTP/1.1\r\nHost: one\r\nHost: two\r\n"
                        "Content-Length: 3\r\n\r\nabc"
                        "GET /second HTTP/1.1\r\nConnection: close\r\n\r\n");
  // The first reply has no Connection header, since keep-alive is HTTP/1.1's default. The second
  // echoes the close.
  EXPECT_EQ(reply,
            "HTTP/1.1 201 Created\r\nX-One: 1\r\nContent-Type: text/plain\r\n"
            "Content-Length: 5\r\n\r\nmade\n"
            "HTTP/1.1 201 Created\r\nX-One: 1\r\nContent-Type: text/plain\r\n"
            "Connection: close\r\nContent-Length: 5\r\n\r\nmade\n");
  auto s = seen();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].method, "POST");
  EXPECT_EQ(s[0].target, "/a%20b?x=1");
  EXPECT_EQ(s[0].hosts, (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(s[1].method, "GET");
  EXPECT_TRUE(s[1].hosts.empty());
}

TEST_F(LoopbackServerTest, HeadersOverTheLimitGet431) {
  auto reply = talk(server_.Address(),
                        "GET / HTTP/1.1\r\nX-Big: " + std::string(9000, 'a') + "\r\n\r\n");
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 431 Request Header Fields Too Large\r\n")) << reply;
  EXPECT_TRUE(seen().empty());
}

TEST_F(LoopbackServerTest, NothingListensAfterShutdown) {
  const std::string address = server_.Address();
  EXPECT_NE(talk(address, "GET / HTTP/1.1\r\nConnection: close\r\n\r\n"), "");
  server_.Shutdown();
  // The second call finds the thread joined and returns at once.
  server_.Shutdown();
  // The connect must fail. Its Boost exception is turned into Error so that ErrorOf reports it
  // instead of "(no error)".
  EXPECT_NE(testing::ErrorOf([&] {
              try {
                talk(address, "GET / HTTP/1.1\r\n\r\n");
              } catch (const boost::system::system_error& e) {
                throw Error(e.code().message());
              }
            }),
            "(no error)");
}

}  // namespace
}  // namespace molv::net
