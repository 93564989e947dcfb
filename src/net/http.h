#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"

// The HTTP client that every subsystem uses for the management service, the registries and the
// device endpoints. Requests go out exactly as built, redirects are never followed, proxies come
// only from ProxyFor, and every transfer ends at once with its context.
namespace molv::net {

// The standard reason phrase of a status code ("Bad Gateway" for 502), or "" for an unknown code.
std::string StatusText(int code);

struct Header {
  std::string name;
  std::string value;
};

class Request {
 public:
  // An empty method means "GET". Throws molv::Error when the method is not an HTTP token
  // ("net/http: invalid method ...") or the URL does not parse as an http or https URL with a host.
  Request(std::string method, std::string url, std::string body = {});

  // Headers go out in the order added, after the Host line. Names must be tokens and values free of
  // control characters other than tab; both are checked when the request is sent. Host,
  // Content-Length, Transfer-Encoding and Trailer are ignored: the URL and the body decide them.
  void AddHeader(std::string name, std::string value);

  const std::string& Method() const { return method_; }
  const std::string& URL() const { return url_; }
  const std::string& Body() const { return body_; }
  const std::vector<Header>& Headers() const { return headers_; }

 private:
  std::string method_;
  std::string url_;
  std::string body_;
  std::vector<Header> headers_;
};

struct Transfer;

// The reply to one request: status and headers at once; the body is read from the connection only
// when the caller asks for it. Destroying a response whose body was not read to the end closes its
// connection.
class Response {
 public:
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  ~Response();

  int Status() const;
  // The reason phrase of the status line, or StatusText(Status()) when the line has none.
  const std::string& Reason() const;
  const std::vector<Header>& Headers() const;
  // The first header of that name, compared without regard to letter case.
  std::optional<std::string> HeaderValue(std::string_view name) const;

  struct Body {
    std::string bytes;       // at most the limit
    bool overLimit = false;  // the body had more than limit bytes; the transfer was stopped
  };
  // Reads the body, at most limit + 1 bytes of it: one byte past the limit stops the transfer and
  // sets overLimit. Failures throw molv::Error without the request's name: a transport failure, the
  // ContextError of an ended context, or the client's own time limit.
  Body ReadBody(std::size_t limit);

  // Hands the body to sink chunk by chunk, in bounded memory, checking the context per chunk. An
  // exception from sink stops the transfer and is rethrown.
  void StreamBody(const std::function<void(std::string_view chunk)>& sink);

 private:
  friend class Client;
  explicit Response(std::unique_ptr<Transfer> transfer);
  std::unique_ptr<Transfer> transfer_;
};

enum class TLSVersion { TLS12, TLS13 };

struct TLSConfig {
  TLSVersion minVersion = TLSVersion::TLS12;
  // The client certificate (optionally followed by its chain) and its private key, PEM text; both
  // empty for none.
  std::string certificatePEM;
  std::string privateKeyPEM;
  // False: the server's chain and name are not checked against any authority, and peerCheck alone
  // decides. True: trust is the system's store, replaced by SSL_CERT_FILE and SSL_CERT_DIR when
  // they are set (as OpenSSL does).
  bool verifyChain = true;
  // Runs after every full handshake (sessions are not resumed when it is set) with the server's
  // certificates as sent, leaf first, in DER. A molv::Error it throws ends the handshake and comes
  // out of the request as the cause, its text unchanged.
  std::function<void(std::span<const std::string> derChain)> peerCheck;
};

enum class ProxyMode { FromEnvironment, None };

struct ClientOptions {
  // The text every redirect is refused with (required): a 301, 302, 303, 307 or 308 reply with a
  // Location header ends the request with `Method "Location": text`.
  std::string redirectRefusal;
  TLSConfig tls;
  ProxyMode proxy = ProxyMode::FromEnvironment;
  // Zero means no limit of the client's own (the context still bounds every request).
  std::chrono::milliseconds dialTimeout{0};  // name lookup and TCP connect
  std::chrono::milliseconds tlsHandshakeTimeout{0};
  std::chrono::milliseconds responseHeaderTimeout{0};  // from sending until the reply's headers
  std::chrono::milliseconds timeout{0};                // the whole exchange, body included
  std::chrono::milliseconds idleTimeout{0};            // idle connections are dropped after this
  int maxConnsPerHost = 0;  // connections open at once to one host; 0 for no limit
};

struct ClientState;

// Sends requests and keeps their connections for reuse. Safe to use from several threads; a
// response may outlive its client.
class Client {
 public:
  // Throws molv::Error for a client certificate or key that does not load.
  explicit Client(ClientOptions options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends the request and returns once the reply's headers are in. Failures throw molv::Error
  // with the text `Method "URL": cause` (Method as "Get", "Post", ...): invalid headers, transport
  // failures, time limits, a refused redirect, and the context's own error when it ends first.
  Response Do(const Context& ctx, const Request& request);

  // Closes the connections that no request is using.
  void CloseIdleConnections();

 private:
  std::shared_ptr<ClientState> state_;
};

}  // namespace molv::net
