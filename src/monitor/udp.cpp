/*
 * Provides an IPv4 UDP socket for the provisioning status exchange, plus a helper that works out
 * directed-broadcast targets from the host's interfaces. The constructor opens the socket,
 * enlarges its receive buffer, binds it to every local address and then calls the platform hook
 * that switches off port-unreachable reports. Send and Receive work synchronously on the caller's
 * thread: Receive runs the socket's private io_context only for the length of the call. Broadcast
 * sending stays off until enableProvisionBroadcast sets it, using its friend access to Impl.
 */
#include "monitor/udp.h"

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <exception>
#include <vector>

#include "core/error.h"
#include "monitor/internal/socket_system.h"
#include "platform/network.h"

namespace molv::monitor {

namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;

// 1 << 20 is 1,048,576 bytes, the receive buffer size the constructor asks for.
constexpr int kReceiveBufferBytes = 1 << 20;

// The system error's message becomes the nested cause, so the outer text names the operation and
// the inner text says why it failed.
Error systemFailure(std::string what, const boost::system::error_code& ec) {
  return Error(std::move(what), std::make_exception_ptr(Error(ec.message())));
}

}  // namespace

// std::to_string prints each octet as a number rather than as a character.
std::string udpAddress::Text() const {
  return std::to_string(IP[0]) + "." + std::to_string(IP[1]) + "." + std::to_string(IP[2]) + "." +
         std::to_string(IP[3]);
}

// Sets every host bit (the bits that are zero in mask) and keeps the network bits, then splits the
// value into bytes with the most significant first. With mask 0xFFFFFF00 the last byte becomes
// 0xFF and the first three stay as they were; mask 0 makes all four bytes 0xFF.
udpAddress directedBroadcast(std::uint32_t address, std::uint32_t mask, std::uint16_t port) {
  const std::uint32_t all = address | ~mask;
  return {{static_cast<std::uint8_t>(all >> 24),
           static_cast<std::uint8_t>(all >> 16),
           static_cast<std::uint8_t>(all >> 8),
           static_cast<std::uint8_t>(all)},
          port};
}

std::vector<udpAddress> provisionBroadcastAddresses(std::uint16_t port) {
  std::vector<udpAddress> out;
  std::vector<platform::NetworkInterface> interfaces;
  try {
    interfaces = platform::NetworkInterfaces();
  } catch (const std::exception&) {
    // No list this time; the next lookup tries again.
    return out;
  }
  for (const platform::NetworkInterface& iface : interfaces) {
    if (!iface.Up || !iface.Broadcast || iface.Loopback) continue;
    for (const platform::InterfaceAddress& a : iface.Addresses) {
      // Skips IPv6 entries and prefix lengths outside 0..32, because those would make the shift
      // below undefined.
      if (!a.IPv4 || a.PrefixLength < 0 || a.PrefixLength > 32) continue;
      // Packs the bytes big-endian, first byte highest, to match the mask built below.
      const std::uint32_t address = std::uint32_t{a.Bytes[0]} << 24 |
                                    std::uint32_t{a.Bytes[1]} << 16 |
                                    std::uint32_t{a.Bytes[2]} << 8 | a.Bytes[3];
      // Prefix 0 is handled apart because shifting a 32-bit value by 32 is undefined. Prefix 24
      // gives 0xFFFFFFFF << 8 = 0xFFFFFF00.
      const std::uint32_t mask =
          a.PrefixLength == 0 ? 0 : ~std::uint32_t{0} << (32 - a.PrefixLength);
      out.push_back(directedBroadcast(address, mask, port));
    }
  }
  return out;
}

// The io_context is declared before the socket, so the socket is destroyed first.
struct udpSocket::Impl {
  asio::io_context ioc;
  udp::socket socket{ioc};
  // Every datagram is read whole here, however small the caller's buffer.
  std::vector<char> datagram = std::vector<char>(platform::kDatagramRoom);
};

// Each step runs only while ec is still clear, so the first failure is the one reported. Port 0
// lets the system choose the port.
udpSocket::udpSocket(std::uint16_t port) : impl_(std::make_unique<Impl>()) {
  boost::system::error_code ec;
  const udp::endpoint local(asio::ip::address_v4::any(), port);
  impl_->socket.open(udp::v4(), ec);
  // Every installer answers a broadcast at once; the system's default buffer (64 KiB on Windows)
  // would drop most of a round of answers before the loop reads them.
  if (!ec)
    impl_->socket.set_option(asio::socket_base::receive_buffer_size(kReceiveBufferBytes), ec);
  if (!ec) impl_->socket.bind(local, ec);
  if (ec) {
    throw Error(
        "listen for provisioning status",
        std::make_exception_ptr(systemFailure("listen udp4 0.0.0.0:" + std::to_string(port), ec)));
  }
  try {
    // The hook takes the native handle as an integer. Its Error is rethrown under the same
    // description as the open and bind failures.
    ignorePortUnreachable(static_cast<std::uintptr_t>(impl_->socket.native_handle()));
  } catch (const Error&) {
    throw Wrap("listen for provisioning status");
  }
}

udpSocket::~udpSocket() = default;

// Asks the system each time, so a socket made with port 0 reports the port it was given.
std::uint16_t udpSocket::Port() const {
  boost::system::error_code ec;
  const udp::endpoint local = impl_->socket.local_endpoint(ec);
  if (ec) throw systemFailure("local udp address", ec);
  return local.port();
}

void udpSocket::Send(std::string_view datagram, const udpAddress& to) {
  const udp::endpoint target(asio::ip::address_v4(to.IP), to.Port);
  boost::system::error_code ec;
  impl_->socket.send_to(asio::buffer(datagram.data(), datagram.size()), target, 0, ec);
  if (ec) throw systemFailure("write udp " + to.Text() + ":" + std::to_string(to.Port), ec);
}

// Reads into Impl::datagram, not the caller's buffer, so the datagram's true length is known even
// when the buffer is short.
std::optional<udpReceived> udpSocket::Receive(std::span<char> buffer,
                                              std::chrono::milliseconds timeout) {
  bool done = false;
  boost::system::error_code result;
  std::size_t bytes = 0;
  udp::endpoint source;
  // The handler writes into these locals by reference. That works only because every path below
  // keeps running the io_context until the handler has run.
  impl_->socket.async_receive_from(asio::buffer(impl_->datagram),
                                   source,
                                   [&](const boost::system::error_code& ec, std::size_t n) {
                                     done = true;
                                     result = ec;
                                     bytes = n;
                                   });
  // restart is needed because running out of work leaves the io_context stopped; without it, every
  // later Receive would return at once.
  impl_->ioc.restart();
  impl_->ioc.run_for(timeout);
  if (!done) {
    // The handler still runs once: with the cancellation, or with a datagram that came in between.
    boost::system::error_code ignored;
    impl_->socket.cancel(ignored);
    impl_->ioc.restart();
    // run returns once the single outstanding handler has run.
    impl_->ioc.run();
  }
  // The timeout path's cancellation shows up as operation_aborted and becomes nullopt.
  if (result == asio::error::operation_aborted) return std::nullopt;
  // message_size marks a datagram that was cut short; it is reported through TooLarge, not thrown.
  if (result && result != asio::error::message_size) throw systemFailure("read udp", result);
  udpReceived got;
  // A 1500-byte datagram read with a 512-byte buffer gives Bytes 512 with TooLarge set.
  got.Bytes = std::min(bytes, buffer.size());
  got.TooLarge = result == asio::error::message_size || bytes > buffer.size();
  std::copy_n(impl_->datagram.data(), got.Bytes, buffer.data());
  // A sender that is not IPv4 leaves Source default-initialised.
  if (source.address().is_v4()) {
    got.Source = {source.address().to_v4().to_bytes(), source.port()};
  }
  return got;
}

// Works on Impl directly through the friend declaration, so code that holds only a statusSocket
// cannot turn broadcast on.
void enableProvisionBroadcast(udpSocket& socket) {
  boost::system::error_code ec;
  socket.impl_->socket.set_option(asio::socket_base::broadcast(true), ec);
  if (ec) throw systemFailure("enable broadcast", ec);
}

}  // namespace molv::monitor
