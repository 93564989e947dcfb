#include "net/websocket.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <future>
#include <optional>
#include <thread>

#include "core/encoding.h"
#include "core/error.h"
#include "net/internal/websocket_trust.h"
#include "net/proxy.h"
#include "net/tls.h"
#include "net/url.h"
#include "platform/process_args.h"

namespace molv::net {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

[[noreturn]] void fail(std::string_view what, const error_code& ec) {
  throw Error("websocket: " + std::string(what) + ": " + ec.message());
}

// "host:port" as a request line or Host header names it, brackets around an IPv6 literal.
std::string authority(const std::string& host, const std::string& port) {
  const std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return shown + ":" + port;
}

void loadTrust(SSL_CTX* ctx) {
  const auto file = platform::Getenv("SSL_CERT_FILE");
  const auto dir = platform::Getenv("SSL_CERT_DIR");
  const bool haveFile = file && !file->empty();
  const bool haveDir = dir && !dir->empty();
  if (!haveFile && !haveDir) return loadSystemRoots(ctx);
  if (SSL_CTX_load_verify_locations(
          ctx, haveFile ? file->c_str() : nullptr, haveDir ? dir->c_str() : nullptr) != 1) {
    ERR_clear_error();
    throw Error("websocket: cannot load the trusted certificates");
  }
}

// The connection's own thread runs every operation of the stream on one strand, so that a read
// and a write can be under way at once while a close reaches both.
template <class Next>
class Connection final : public WebSocket {
 public:
  template <class... Args>
  explicit Connection(Args&&... args)
      : work_(asio::make_work_guard(ioc_)),
        strand_(asio::make_strand(ioc_)),
        resolver_(strand_),
        ws_(strand_, std::forward<Args>(args)...) {
    thread_ = std::thread([this] { ioc_.run(); });
  }

  ~Connection() override {
    work_.reset();
    ioc_.stop();
    thread_.join();
  }

  websocket::stream<Next>& Stream() { return ws_; }
  tcp::resolver& Resolver() { return resolver_; }

  // Starts an operation on the strand and waits for it; ctx's end closes the connection, which
  // ends the operation.
  template <class Start>
  error_code await(const Context& ctx, Start start) {
    auto done = std::make_shared<std::promise<error_code>>();
    auto result = done->get_future();
    asio::dispatch(strand_, [&start, done] {
      start([done](error_code ec, auto&&...) { done->set_value(ec); });
    });
    auto registration = ctx.OnDone([this] { Close(); });
    error_code ec = result.get();
    registration.Release();
    ctx.Check();
    return ec;
  }

  std::string Read(const Context& ctx) override {
    beast::flat_buffer buffer;
    if (auto ec = await(ctx, [&](auto handler) { ws_.async_read(buffer, std::move(handler)); })) {
      fail("read", ec);
    }
    return beast::buffers_to_string(buffer.data());
  }

  void Write(const Context& ctx, std::string_view text) override {
    if (auto ec = await(ctx, [&](auto handler) {
          ws_.text(true);
          ws_.async_write(asio::buffer(text.data(), text.size()), std::move(handler));
        })) {
      fail("write", ec);
    }
  }

  void Close() override {
    asio::post(strand_, [this] {
      resolver_.cancel();
      error_code ignored;
      beast::get_lowest_layer(ws_).socket().close(ignored);
    });
  }

 private:
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::strand<asio::io_context::executor_type> strand_;
  tcp::resolver resolver_;
  websocket::stream<Next> ws_;
  std::thread thread_;
};

using Plain = Connection<beast::tcp_stream>;
using Secure = Connection<beast::ssl_stream<beast::tcp_stream>>;

struct Target {
  bool secure = false;
  std::string host;
  std::string port;
  std::string path;  // with the query
};

Target parseTarget(std::string_view text) {
  const url::URL u = url::Parse(text);
  if ((u.Scheme != "ws" && u.Scheme != "wss") || u.Host.empty()) {
    throw Error("websocket: unsupported URL");
  }
  Target t;
  t.secure = u.Scheme == "wss";
  t.host = u.Host;
  // A link-local host's zone is written "%25" in the URL; the resolver takes a plain "%".
  if (const auto zone = t.host.find("%25"); zone != std::string::npos) t.host.replace(zone, 3, "%");
  t.port = !u.Port.empty() ? u.Port : (t.secure ? "443" : "80");
  t.path = u.Path.empty() ? "/" : u.Path;
  if (u.HasQuery) t.path += "?" + u.Query;
  return t;
}

// Where the TCP connection goes, and the CONNECT request that makes it a tunnel when a proxy
// applies.
struct Route {
  std::string host;
  std::string port;
  std::optional<http::request<http::empty_body>> connect;
};

Route route(std::string_view text, const Target& t, const WebSocketOptions& options) {
  Route r{t.host, t.port, std::nullopt};
  if (options.proxy == ProxyMode::None) return r;
  const std::string httpForm =
      (t.secure ? "https" : "http") + std::string(text.substr(text.find(':')));
  const auto proxy = ProxyFor(httpForm);
  if (!proxy) return r;
  const url::URL p = url::Parse(*proxy);
  if (p.Scheme != "http") throw Error("websocket: only HTTP proxies can carry a WebSocket");
  r.host = p.Host;
  r.port = p.Port.empty() ? "80" : p.Port;
  const std::string tunnel = authority(t.host, t.port);
  r.connect.emplace(http::verb::connect, tunnel, 11);
  r.connect->set(http::field::host, tunnel);
  if (p.HasUser) {
    r.connect->set(http::field::proxy_authorization, "Basic " + encoding::Base64Encode(p.User));
  }
  return r;
}

template <class C>
void connect(C& c, const Context& ctx, const Route& r) {
  tcp::resolver::results_type endpoints;
  if (auto ec = c.await(ctx, [&](auto handler) {
        c.Resolver().async_resolve(r.host,
                                   r.port,
                                   [&endpoints, handler = std::move(handler)](
                                       error_code e, tcp::resolver::results_type found) mutable {
                                     endpoints = std::move(found);
                                     handler(e);
                                   });
      })) {
    fail("resolve", ec);
  }
  auto& lowest = beast::get_lowest_layer(c.Stream());
  if (auto ec = c.await(
          ctx, [&](auto handler) { lowest.async_connect(endpoints, std::move(handler)); })) {
    fail("connect", ec);
  }
  lowest.socket().set_option(tcp::no_delay(true));
  if (!r.connect) return;
  if (auto ec = c.await(
          ctx, [&](auto handler) { http::async_write(lowest, *r.connect, std::move(handler)); })) {
    fail("proxy", ec);
  }
  beast::flat_buffer buffer;
  http::response_parser<http::empty_body> reply;
  // A reply to CONNECT has no body: the tunnel starts after its head.
  reply.skip(true);
  if (auto ec = c.await(ctx, [&](auto handler) {
        http::async_read_header(lowest, buffer, reply, std::move(handler));
      })) {
    fail("proxy", ec);
  }
  if (reply.get().result_int() != 200 || buffer.size() != 0) {
    throw Error("websocket: proxy refused the tunnel (" + std::to_string(reply.get().result_int()) +
                ")");
  }
}

template <class C>
void upgrade(C& c, const Context& ctx, const Target& t, const WebSocketOptions& options) {
  auto& ws = c.Stream();
  const auto headers = options.headers;
  ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
    req.set(http::field::user_agent, "molv");
    for (const auto& h : headers) req.set(h.name, h.value);
  }));
  if (options.readLimit != 0) ws.read_message_max(options.readLimit);
  // Every message goes out as one frame: peers may read a frame as the message.
  ws.auto_fragment(false);
  const bool defaultPort = t.port == (t.secure ? "443" : "80");
  const std::string host =
      defaultPort ? (t.host.find(':') != std::string::npos ? "[" + t.host + "]" : t.host)
                  : authority(t.host, t.port);
  websocket::response_type response;
  if (auto ec = c.await(ctx, [&](auto handler) {
        ws.async_handshake(response, host, t.path, std::move(handler));
      })) {
    fail("handshake", ec);
  }
}

}  // namespace

std::unique_ptr<WebSocket> DialWebSocket(const Context& ctx, std::string_view text,
                                         const WebSocketOptions& options) {
  const Target t = parseTarget(text);
  const Route r = route(text, t, options);
  if (!t.secure) {
    auto c = std::make_unique<Plain>();
    connect(*c, ctx, r);
    upgrade(*c, ctx, t, options);
    return c;
  }
  // The TLS context and the peer check's slot outlive the connection that refers to them.
  struct SecureOwner {
    asio::ssl::context ssl{asio::ssl::context::tls_client};
    ClientTLS tls;
    Handshake handshake;
    std::unique_ptr<Secure> c;
    explicit SecureOwner(const TLSConfig& config) : tls(config) { handshake.tls = &tls; }
  };
  auto owner = std::make_shared<SecureOwner>(options.tls);
  SSL_CTX* native = owner->ssl.native_handle();
  SSL_CTX_set_min_proto_version(
      native, options.tls.minVersion == TLSVersion::TLS13 ? TLS1_3_VERSION : TLS1_2_VERSION);
  if (options.tls.verifyChain) {
    loadTrust(native);
    SSL_CTX_set_verify(native, SSL_VERIFY_PEER, nullptr);
  }
  owner->tls.Configure(native, t.host, &owner->handshake);
  owner->c = std::make_unique<Secure>(owner->ssl);
  Secure& c = *owner->c;
  connect(c, ctx, r);
  auto& tlsStream = c.Stream().next_layer();
  const bool zoned = t.host.find('%') != std::string::npos;
  if (!url::ParseIP(t.host) && !zoned &&
      !SSL_set_tlsext_host_name(tlsStream.native_handle(), t.host.c_str())) {
    ERR_clear_error();
    throw Error("websocket: cannot set the server name");
  }
  if (auto ec = c.await(ctx, [&](auto handler) {
        tlsStream.async_handshake(asio::ssl::stream_base::client, std::move(handler));
      })) {
    if (owner->handshake.peerError) std::rethrow_exception(owner->handshake.peerError);
    fail("tls", ec);
  }
  upgrade(c, ctx, t, options);

  // Hands out the connection while keeping what it refers to alive as long as it is.
  class Owned final : public WebSocket {
   public:
    explicit Owned(std::shared_ptr<SecureOwner> o) : owner_(std::move(o)) {}
    ~Owned() override { owner_->c.reset(); }
    std::string Read(const Context& ctx) override { return owner_->c->Read(ctx); }
    void Write(const Context& ctx, std::string_view text) override { owner_->c->Write(ctx, text); }
    void Close() override { owner_->c->Close(); }

   private:
    std::shared_ptr<SecureOwner> owner_;
  };
  return std::make_unique<Owned>(std::move(owner));
}

}  // namespace molv::net
