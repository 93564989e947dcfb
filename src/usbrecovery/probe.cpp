/*
 * Sends one UDP probe from a candidate's link-local address to a multicast group on its link, then
 * reads replies on a private io_context that the calling thread runs. Reading stops on a socket
 * error, when the context ends, or when deliver returns false. A fresh nonce for each probe makes
 * acceptReply drop replies meant for other probes.
 */
#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <vector>

#include "crypto/random.h"
#include "platform/network.h"
#include "usbrecovery/internal/discovery.h"

namespace molv::usbrecovery {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

// The longest reply read; a longer datagram is ignored.
constexpr std::size_t kMaxReplyBytes = 1024;
// The multicast destination; the interface index passed with it keeps the probe on the candidate's
// link.
constexpr std::array<std::uint8_t, 16> kAllNodes = {
    0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

}  // namespace

void probeLink(const Context& ctx, const Candidate& candidate,
               const std::function<bool(Discovery)>& deliver) {
  asio::io_context io;
  udp::socket socket(io, udp::v6());
  const std::uint32_t index = candidate.Local.Index;
  // Port 0 lets the system pick the source port that replies return to.
  socket.bind(udp::endpoint(asio::ip::address_v6(candidate.Local.Bytes, index), 0));
  socket.set_option(asio::ip::multicast::outbound_interface(index));
  const std::string nonce = crypto::RandomHex(32);

  // The discovery's deadline bounds every read and write; its end (or the caller's) stops the
  // socket.
  auto stop = ctx.OnDone([&io, &socket] {
    // The done callback may run on another thread, so the close is posted to io; closing fails the
    // pending operation, and its handler then clears running.
    asio::post(io, [&socket] {
      boost::system::error_code ignored;
      socket.close(ignored);
    });
  });

  const std::string probe = probeDatagram(nonce);
  bool running = true;
  std::vector<char> buffer(platform::kDatagramRoom);
  udp::endpoint from;
  std::function<void()> receive = [&] {
    socket.async_receive_from(
        asio::buffer(buffer), from, [&](const boost::system::error_code& ec, std::size_t n) {
          if (ec || ctx.Done()) {
            running = false;
            return;
          }
          const asio::ip::address addr = from.address();
          // Replies over 1024 bytes, or from a non-IPv6 address, are skipped, but reading goes on.
          if (n <= kMaxReplyBytes && addr.is_v6()) {
            const asio::ip::address_v6 v6 = addr.to_v6();
            const ZonedAddress source{v6.to_bytes(), candidate.Local.Zone, index};
            if (auto reply = acceptReply(std::string_view(buffer.data(), n), nonce, source)) {
              if (!deliver(std::move(*reply))) {
                running = false;
                return;
              }
            }
          }
          receive();
        });
  };
  socket.async_send_to(asio::buffer(probe),
                       udp::endpoint(asio::ip::address_v6(kAllNodes, index), kProbePort),
                       [&](const boost::system::error_code& ec, std::size_t) {
                         if (ec || ctx.Done()) {
                           running = false;
                           return;
                         }
                         receive();
                       });
  while (running && io.run_one() > 0) {
  }
  // Closing and running the loop dry lets the cancelled handlers, which refer to locals of this
  // frame, finish before the function returns.
  boost::system::error_code ignored;
  socket.close(ignored);
  io.run();
}

}  // namespace molv::usbrecovery
