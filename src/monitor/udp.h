#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace molv::monitor {

// An IPv4 address with a port.
struct udpAddress {
  std::array<std::uint8_t, 4> IP{};
  std::uint16_t Port = 0;

  // Dotted decimal, without the port.
  std::string Text() const;
  friend bool operator==(const udpAddress&, const udpAddress&) = default;
};

// One datagram read into the caller's buffer. A datagram longer than the buffer is marked
// TooLarge; only its first bytes, as many as the buffer holds, are copied.
struct udpReceived {
  std::size_t Bytes = 0;
  udpAddress Source;
  bool TooLarge = false;
};

// What the monitor's loop needs of its socket; the tests stand in for it.
class statusSocket {
 public:
  virtual ~statusSocket() = default;
  // Sends one datagram; the system's failure is thrown.
  virtual void Send(std::string_view datagram, const udpAddress& to) = 0;
  // Waits at most timeout for one datagram; nullopt when none came. Other failures are thrown.
  virtual std::optional<udpReceived> Receive(std::span<char> buffer,
                                             std::chrono::milliseconds timeout) = 0;
};

// A UDP socket over IPv4 listening on every address at one port.
class udpSocket : public statusSocket {
 public:
  // Throws "listen for provisioning status: <cause>".
  explicit udpSocket(std::uint16_t port);
  ~udpSocket() override;
  udpSocket(const udpSocket&) = delete;
  udpSocket& operator=(const udpSocket&) = delete;

  void Send(std::string_view datagram, const udpAddress& to) override;
  std::optional<udpReceived> Receive(std::span<char> buffer,
                                     std::chrono::milliseconds timeout) override;
  // The port it listens on: the system's choice when it was made with port 0.
  std::uint16_t Port() const;

  struct Impl;

 private:
  friend void enableProvisionBroadcast(udpSocket& socket);
  std::unique_ptr<Impl> impl_;
};

// Lets the socket send to broadcast addresses (SOL_SOCKET, SO_BROADCAST, 1).
void enableProvisionBroadcast(udpSocket& socket);

// The IPv4 directed-broadcast address of every address of every interface that is up, can
// broadcast and is not a loopback, with the port; looked up afresh at every call. Interfaces and
// addresses that cannot be read are skipped, so the list may be empty.
std::vector<udpAddress> provisionBroadcastAddresses(std::uint16_t port);

}  // namespace molv::monitor
