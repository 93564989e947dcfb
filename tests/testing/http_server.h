#pragma once

// A loopback HTTP/1.1 server for the HTTP clients' tests: it records every request's raw bytes and
// answers each from a script. Plain TCP, or TLS with certificates the test makes.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace molv::testing {

struct Recorded {
  std::string raw;         // request line, headers and body, as received
  int connection = 0;      // which accepted connection carried it, from 1
  std::string clientCert;  // DER of the TLS client certificate, if one was shown
};

struct Reply {
  std::string bytes;   // written as they are
  bool stall = false;  // after writing, send nothing more until the client goes away
  bool close = false;  // close the connection after writing
};

struct Certificate {
  std::string certPEM;
  std::string keyPEM;
  std::string certDER;
};

// A fresh EC P-256 certificate authority.
Certificate MakeAuthority(const std::string& commonName);
// A server certificate for 127.0.0.1 and localhost, issued by ca.
Certificate MakeServerCertificate(const Certificate& ca);
// A self-signed Ed25519 certificate, as device links and clients use.
Certificate MakeSelfSignedEd25519(const std::string& commonName);

struct ServerTLS {
  std::string chainPEM;  // the server's certificate, then any intermediates
  std::string keyPEM;
  bool requireClientCert = false;
};

class TestServer {
 public:
  using Handler = std::function<Reply(const std::string& raw)>;
  explicit TestServer(Handler handler, std::optional<ServerTLS> tls = std::nullopt);
  ~TestServer();

  int Port() const;
  // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT".
  std::string Origin() const;
  std::vector<Recorded> Requests() const;
  int Connections() const;
  // Blocks until at least n requests have arrived (false after half a minute without them).
  bool WaitForRequests(std::size_t n) const;

  // The reply to one request, with "Content-Length" set from the body.
  static std::string Response(int status, const std::string& reason,
                              const std::vector<std::pair<std::string, std::string>>& headers,
                              const std::string& body);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace molv::testing
