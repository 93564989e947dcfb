#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <filesystem>
#include <string>

#include "net/loopback_server.h"

namespace molv::net {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Every socket that the process holds, listener and served connection included, closes when a
// child program starts.
TEST(LoopbackServerPosix, SocketsCloseOnExec) {
  int socketsSeen = 0;
  LoopbackServer server([&](const LoopbackRequest&) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      auto target = std::filesystem::read_symlink(entry.path(), ec);
      if (ec || !target.string().starts_with("socket:")) continue;
      int fd = std::stoi(entry.path().filename().string());
      EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "fd " << fd;
      ++socketsSeen;
    }
    return LoopbackReply{204, {}, ""};
  });
  server.Start([](std::exception_ptr) {});
  const std::string& address = server.Address();
  asio::io_context ioc;
  tcp::socket client(ioc);
  client.connect(tcp::endpoint(
      asio::ip::make_address_v4("127.0.0.1"),
      static_cast<unsigned short>(std::stoi(address.substr(address.rfind(':') + 1)))));
  // The client's own socket is the test's, not the server's: mark it so the check holds for it.
  ::fcntl(client.native_handle(), F_SETFD, FD_CLOEXEC);
  asio::write(client, asio::buffer(std::string("GET / HTTP/1.1\r\nConnection: close\r\n\r\n")));
  std::string reply;
  boost::system::error_code ec;
  asio::read(client, asio::dynamic_buffer(reply), ec);
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 204")) << reply;
  EXPECT_GE(socketsSeen, 2);  // the listener and the connection being served
}

}  // namespace
}  // namespace molv::net
