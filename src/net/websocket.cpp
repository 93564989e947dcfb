/*
 * Opens WebSocket client connections over TCP or TLS, optionally through an HTTP proxy's CONNECT
 * tunnel, and runs them on a private io_context thread. DialWebSocket parses the URL, picks a
 * route, then `connect` resolves, connects and tunnels, TLS handshakes when the URL is wss, and
 * `upgrade` performs the WebSocket handshake. Each step is started on the connection's strand by
 * `Connection::await`, which blocks the calling thread until the step completes or the Context
 * ends. Once open, a Connection serves blocking Read/Write and also acts as its own WebSocketLoop,
 * with strand timers and a write queue shared by both styles. `Threads` gives a WebSocket without
 * a loop an equivalent loop built from three plain threads.
 */
#include "net/websocket.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "core/encoding.h"
#include "core/error.h"
#include "net/internal/header_check.h"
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

// Builds the error text as "websocket: <what>: <system message>", for example "websocket: read:
// End of file".
Error failure(std::string_view what, const error_code& ec) {
  return Error("websocket: " + std::string(what) + ": " + ec.message());
}

// Throws the error from `failure`, for call sites that cannot continue.
[[noreturn]] void fail(std::string_view what, const error_code& ec) { throw failure(what, ec); }

// How long the closing handshake may take. A peer that sends its close frame, or gets ours after a
// failed read, and then keeps the TCP connection open would otherwise hold that read for good.
constexpr auto kClosingLimit = std::chrono::seconds(1);

// "host:port" as a request line or Host header names it, brackets around an IPv6 literal.
std::string authority(const std::string& host, const std::string& port) {
  // An IPv6 literal such as "::1" with port "443" becomes "[::1]:443"; a name such as
  // "example.com" stays bare, giving "example.com:443".
  const std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return shown + ":" + port;
}

// Fills ctx's trust store: SSL_CERT_FILE and SSL_CERT_DIR, when either is set to a non-empty
// value, replace the system roots entirely; only one of them needs to be set, and the other is
// passed as null.
void loadTrust(SSL_CTX* ctx) {
  const auto file = platform::Getenv("SSL_CERT_FILE");
  const auto dir = platform::Getenv("SSL_CERT_DIR");
  const bool haveFile = file && !file->empty();
  const bool haveDir = dir && !dir->empty();
  if (!haveFile && !haveDir) return loadSystemRoots(ctx);
  if (SSL_CTX_load_verify_locations(
          ctx, haveFile ? file->c_str() : nullptr, haveDir ? dir->c_str() : nullptr) != 1) {
    // Drops OpenSSL's queued error so that it does not show up in a later, unrelated OpenSSL call
    // on this thread.
    ERR_clear_error();
    throw Error("websocket: cannot load the trusted certificates");
  }
}

// A timer on a strand. Each Start counts as a new generation, so that a wait cancelled too late
// to be stopped finds itself outdated.
class StrandTimer final : public WebSocketLoop::Timer {
 public:
  // The executor is the connection's strand, so the wait's completion runs serialised with the
  // stream's operations.
  template <class Executor>
  explicit StrandTimer(const Executor& strand) : state_(std::make_shared<State>(strand)) {}
  ~StrandTimer() override { Cancel(); }

  // A second Start before the first fires replaces fn and bumps the generation. If the first wait
  // has already completed successfully and is queued, it finds generation 1 against the current 2
  // and does nothing.
  void Start(std::chrono::milliseconds delay, std::function<void()> fn) override {
    state_->fn = std::move(fn);
    const std::uint64_t generation = ++state_->generation;
    state_->timer.expires_after(delay);
    state_->timer.async_wait([state = state_, generation](error_code ec) {
      if (ec || generation != state->generation) return;
      // fn is cleared before it runs, so a callback that calls Start again installs its new fn
      // without that fn being overwritten afterwards.
      std::exchange(state->fn, nullptr)();
    });
  }
  // Bumping the generation covers a wait that already completed without error but has not yet run
  // its handler; timer.cancel alone would not stop that one.
  void Cancel() override {
    ++state_->generation;
    state_->fn = nullptr;
    state_->timer.cancel();
  }

 private:
  struct State {
    template <class Executor>
    explicit State(const Executor& strand) : timer(strand) {}
    asio::steady_timer timer;
    std::uint64_t generation = 0;
    std::function<void()> fn;
  };
  // Shared with every pending wait, so a wait that completes after the StrandTimer is destroyed
  // still reads a live generation and fn.
  std::shared_ptr<State> state_;
};

// A completion of the byte stream under the WebSocket, whatever operation of the WebSocket's it
// carries on.
class Completion {
 public:
  // Type-erases a Beast completion handler so that the virtual ReadSome/WriteSome/Teardown of
  // Link::Stream can take it as one concrete type.
  template <class Handler>
  explicit Completion(Handler&& h)
      : impl_(std::make_unique<Impl<std::decay_t<Handler>>>(std::forward<Handler>(h))) {}

  // Must be called at most once: impl_ is moved out before the call, so the Completion is empty
  // afterwards and the handler is destroyed when the call returns.
  void operator()(error_code ec, std::size_t n = 0) {
    const auto impl = std::move(impl_);
    impl->Call(ec, n);
  }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void Call(error_code ec, std::size_t n) = 0;
  };
  template <class Handler>
  struct Impl final : Base {
    explicit Impl(Handler&& h) : handler(std::move(h)) {}
    void Call(error_code ec, std::size_t n) override { std::move(handler)(ec, n); }
    Handler handler;
  };
  std::unique_ptr<Base> impl_;
};

using SecureStream = beast::ssl_stream<tcp::socket>;

// The byte stream under the WebSocket: TCP, or TLS over TCP. Both are one type to the WebSocket,
// so that its operations are compiled once, not once per stream.
class Link {
 public:
  using executor_type = asio::any_io_executor;

  // Implemented by LinkOver for either tcp::socket or SecureStream; Link holds one of them and
  // forwards Beast's stream calls to it.
  struct Stream {
    virtual ~Stream() = default;
    virtual tcp::socket& Tcp() = 0;
    virtual void ReadSome(std::vector<asio::mutable_buffer> buffers, Completion done) = 0;
    virtual void WriteSome(std::vector<asio::const_buffer> buffers, Completion done) = 0;
    virtual void Teardown(beast::role_type role, Completion done) = 0;
  };

  explicit Link(std::unique_ptr<Stream> stream) : stream_(std::move(stream)) {}

  tcp::socket& Tcp() { return stream_->Tcp(); }
  // Beast requires an executor on the stream; it is the lowest socket's, which Connection creates
  // on its strand.
  executor_type get_executor() { return Tcp().get_executor(); }

  // Together with get_executor, this and async_write_some make Link satisfy the AsyncReadStream
  // and AsyncWriteStream requirements that websocket::stream needs.
  template <class Buffers, class Handler>
  void async_read_some(const Buffers& buffers, Handler&& handler) {
    stream_->ReadSome(pieces<asio::mutable_buffer>(buffers),
                      Completion(std::forward<Handler>(handler)));
  }
  template <class Buffers, class Handler>
  void async_write_some(const Buffers& buffers, Handler&& handler) {
    stream_->WriteSome(pieces<asio::const_buffer>(buffers),
                       Completion(std::forward<Handler>(handler)));
  }

  // Found by argument-dependent lookup when websocket::stream closes; it routes the teardown to
  // the underlying stream's own teardown (TCP shutdown, or TLS close_notify first).
  template <class Handler>
  friend void async_teardown(beast::role_type role, Link& link, Handler&& handler) {
    link.stream_->Teardown(role, Completion(std::forward<Handler>(handler)));
  }
  // Also found by argument-dependent lookup; Beast uses it to close the socket outright, for
  // example on a failed or timed-out operation, with any close error ignored.
  friend void beast_close_socket(Link& link) {
    error_code ignored;
    link.Tcp().close(ignored);
  }

 private:
  // Copies any buffer sequence into a vector of single buffers so that one non-template virtual
  // signature can take it.
  template <class Buffer, class Buffers>
  static std::vector<Buffer> pieces(const Buffers& buffers) {
    return std::vector<Buffer>(asio::buffer_sequence_begin(buffers),
                               asio::buffer_sequence_end(buffers));
  }

  std::unique_ptr<Stream> stream_;
};

template <class Next>
class LinkOver final : public Link::Stream {
 public:
  template <class... Args>
  explicit LinkOver(Args&&... args) : next_(std::forward<Args>(args)...) {}

  Next& Get() { return next_; }
  // For SecureStream this strips the TLS layer and gives the tcp::socket underneath; for
  // tcp::socket it is the socket itself.
  tcp::socket& Tcp() override { return beast::get_lowest_layer(next_); }
  void ReadSome(std::vector<asio::mutable_buffer> buffers, Completion done) override {
    next_.async_read_some(buffers, std::move(done));
  }
  void WriteSome(std::vector<asio::const_buffer> buffers, Completion done) override {
    next_.async_write_some(buffers, std::move(done));
  }
  // Within kClosingLimit: then the TCP connection is closed, and the closing ends as if the peer
  // had finished it, so that the read reports why the connection closed.
  void Teardown(beast::role_type role, Completion done) override {
    using websocket::async_teardown;
    auto& socket = Tcp();
    // Shared by the wait and the teardown's completion, so whichever finishes first can still
    // reach the other: the completion cancels the timer, and the timer marks `cut` before closing.
    auto limit = std::make_shared<asio::steady_timer>(socket.get_executor(), kClosingLimit);
    auto cut = std::make_shared<bool>(false);
    limit->async_wait([&socket, cut](error_code ec) {
      if (ec) return;
      *cut = true;
      error_code ignored;
      socket.close(ignored);
    });
    async_teardown(role, next_, [limit, cut, done = std::move(done)](error_code ec) mutable {
      limit->cancel();
      // When the limit closed the socket, the teardown's own error (say "operation aborted") is
      // replaced by success, so the close is reported as finished rather than as a failure.
      done(*cut ? error_code{} : ec);
    });
  }

 private:
  Next next_;
};

// Without permessage-deflate, which the client never offers, so that its code is not compiled.
using Socket = websocket::stream<Link, false>;

// The one completion handler of the connection's own operations.
class Finished {
 public:
  // Stores the callback in a std::function so that every await and write shares one handler type.
  explicit Finished(std::function<void(error_code)> fn) : fn_(std::move(fn)) {}
  // Accepts any trailing results, such as the byte count of a write or the endpoint of
  // async_connect, and passes only the error on.
  template <class... Results>
  void operator()(error_code ec, Results&&...) {
    fn_(ec);
  }

 private:
  std::function<void(error_code)> fn_;
};

// The connection's own thread runs every operation of the stream on one strand, so that a read
// and a write can be under way at once while a close reaches both. Writes wait in a queue, so that
// those of the loop and those of Write never overlap.
class Connection final : public WebSocket, public WebSocketLoop {
 public:
  // With tls, the connection runs TLS over its TCP connection.
  explicit Connection(asio::ssl::context* tls)
      : work_(asio::make_work_guard(ioc_)),
        strand_(asio::make_strand(ioc_)),
        resolver_(strand_),
        ws_(newLink(tls)) {
    // Started last, after every member it uses exists; the work guard keeps run() from returning
    // while no operation is pending.
    thread_ = std::thread([this] { ioc_.run(); });
  }

  // Releasing the guard and stopping the context ends run(), and the join comes before any member
  // is destroyed, so no handler can touch a destroyed member.
  ~Connection() override {
    work_.reset();
    ioc_.stop();
    thread_.join();
  }

  Socket& Stream() { return ws_; }
  tcp::socket& Tcp() { return ws_.next_layer().Tcp(); }
  // The TLS stream, when there is one.
  SecureStream* Secure() { return secure_; }
  tcp::resolver& Resolver() { return resolver_; }

  // Starts an operation on the strand and waits for it; ctx's end closes the connection, which
  // ends the operation.
  template <class Start>
  error_code await(const Context& ctx, Start start) {
    // Shared so that the completion, which may outlive this frame in the strand's queue, still has
    // a promise to set.
    auto done = std::make_shared<std::promise<error_code>>();
    auto result = done->get_future();
    // start is captured by reference; that holds because result.get() below does not return until
    // the completion has run.
    dispatch([&start, done] { start(Finished([done](error_code ec) { done->set_value(ec); })); });
    // If ctx ends first, the connection is closed and the operation fails with an error, which
    // ctx.Check then replaces with ctx's own error.
    auto registration = ctx.OnDone([this] { Close(); });
    error_code ec = result.get();
    registration.Release();
    // Throws ctx's error when ctx has ended, even if the operation itself succeeded.
    ctx.Check();
    return ec;
  }

  std::string Read(const Context& ctx) override {
    beast::flat_buffer buffer;
    if (auto ec = await(ctx, [&](auto handler) { ws_.async_read(buffer, std::move(handler)); })) {
      fail("read", ec);
    }
    // Set only after a successful read, so a failed Read keeps the previous message's kind.
    lastText_ = ws_.got_text();
    return beast::buffers_to_string(buffer.data());
  }

  bool LastReadWasText() const override { return lastText_; }

  // A Write from one of the loop's callbacks is only queued, so any failure there goes unreported.
  void Write(const Context& ctx, std::string_view text) override {
    if (strand_.running_in_this_thread()) {
      // Waiting here would stop the very thread that does the write.
      return queue(std::string(text), [](error_code) {});
    }
    if (auto ec = await(ctx, [&](auto handler) { queue(std::string(text), std::move(handler)); })) {
      fail("write", ec);
    }
  }

  // Posted rather than run directly, so the close is serialised with the strand's operations;
  // closing TCP makes a pending read, write or handshake fail, and cancelling the resolver ends a
  // pending lookup.
  void Close() override {
    // Repeated calls are harmless, because closing an already closed socket only sets the ignored
    // error.
    Post([this] {
      resolver_.cancel();
      error_code ignored;
      Tcp().close(ignored);
    });
  }

  WebSocketLoop* Loop() override { return this; }

  void Post(std::function<void()> fn) override { asio::post(strand_, std::move(fn)); }

  // Reads into the member buffer received_, so the view passed to done is valid only until the
  // next ReadAsync clears that buffer.
  void ReadAsync(Received done) override {
    dispatch([this, done = std::move(done)] {
      received_.clear();
      ws_.async_read(received_, Finished([this, done](error_code ec) {
                       if (ec) return done(std::make_exception_ptr(failure("read", ec)), {});
                       const auto data = received_.cdata();
                       done(nullptr,
                            std::string_view(static_cast<const char*>(data.data()), data.size()));
                     }));
    });
  }

  void WriteAsync(std::string text, Done done) override {
    queue(std::move(text), [done = std::move(done)](error_code ec) {
      done(ec ? std::make_exception_ptr(failure("write", ec)) : nullptr);
    });
  }

  std::unique_ptr<Timer> NewTimer() override { return std::make_unique<StrandTimer>(strand_); }

 private:
  struct Pending {
    std::string text;
    std::function<void(error_code)> done;
  };

  // secure_ is set here, during ws_'s initialisation; it only survives because secure_ is declared
  // before ws_, otherwise its default initialiser would reset it to null afterwards.
  Link newLink(asio::ssl::context* tls) {
    if (!tls) return Link(std::make_unique<LinkOver<tcp::socket>>(strand_));
    auto secure = std::make_unique<LinkOver<SecureStream>>(strand_, *tls);
    secure_ = &secure->Get();
    return Link(std::move(secure));
  }

  void dispatch(std::function<void()> fn) { asio::dispatch(strand_, std::move(fn)); }

  // Writes go one at a time: only a push that makes the queue's size 1 starts a write; later
  // pushes wait for writeFront's completion.
  void queue(std::string text, std::function<void(error_code)> done) {
    dispatch([this, p = Pending{std::move(text), std::move(done)}]() mutable {
      pending_.push_back(std::move(p));
      if (pending_.size() == 1) writeFront();
    });
  }

  // For queued A then B: A is pushed at size 1 and written, B waits at size 2; when A finishes it
  // is popped, B's write starts, and only then is A's done called.
  void writeFront() {
    // Every queued message goes out as a text frame.
    ws_.text(true);
    ws_.async_write(asio::buffer(pending_.front().text), Finished([this](error_code ec) {
                      // done is moved out before the pop, because pop_front destroys the Pending
                      // it belongs to.
                      auto done = std::move(pending_.front().done);
                      pending_.pop_front();
                      if (!pending_.empty()) writeFront();
                      done(ec);
                    }));
  }

  // Declared first, so it is destroyed last, after the strand, resolver, timers and sockets that
  // use it.
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::strand<asio::io_context::executor_type> strand_;
  tcp::resolver resolver_;
  // Points into the LinkOver owned by ws_, so it is valid for as long as ws_ is; null for plain
  // TCP.
  SecureStream* secure_ = nullptr;
  Socket ws_;
  beast::flat_buffer received_;
  // True until the first Read, matching WebSocket's default answer.
  bool lastText_ = true;
  std::deque<Pending> pending_;
  std::thread thread_;
};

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

// Without a proxy, the route is the target itself and no CONNECT is sent.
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
  // The CONNECT request's target and its Host header are both the WebSocket server's authority,
  // for example "h:8443", not the proxy's.
  const std::string tunnel = authority(t.host, t.port);
  r.connect.emplace(http::verb::connect, tunnel, 11);
  r.connect->set(http::field::host, tunnel);
  if (p.HasUser) {
    // Sends the proxy URL's user information, as url::Parse returns it, Base64-encoded as Basic
    // credentials; it goes only into the request, never into an error text.
    r.connect->set(http::field::proxy_authorization, "Basic " + encoding::Base64Encode(p.User));
  }
  return r;
}

// Each step runs through await, so any one of them ends early when ctx ends, with ctx's error.
void connect(Connection& c, const Context& ctx, const Route& r) {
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
  auto& lowest = c.Tcp();
  if (auto ec = c.await(
          ctx, [&](auto handler) { asio::async_connect(lowest, endpoints, std::move(handler)); })) {
    fail("connect", ec);
  }
  // Turns Nagle's algorithm off, so small frames are sent at once rather than held back for
  // coalescing.
  lowest.set_option(tcp::no_delay(true));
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
  // Bytes the proxy sent past the reply's head would sit in this local buffer, which the WebSocket
  // never sees, so they count as a refusal just like any status other than 200.
  if (reply.get().result_int() != 200 || buffer.size() != 0) {
    // The text shows only the status code, for example "websocket: proxy refused the tunnel
    // (407)".
    throw Error("websocket: proxy refused the tunnel (" + std::to_string(reply.get().result_int()) +
                ")");
  }
}

// Runs step with a child of ctx that also ends when limit (none when zero) has passed; then the
// failure is "websocket: " and timeout.
template <class Step>
void within(const Context& ctx, std::chrono::milliseconds limit, std::string_view timeout,
            Step step) {
  // With zero or a negative limit, the step runs under ctx alone.
  if (limit.count() <= 0) return step(ctx);
  const Context phase = Context::WithTimeout(ctx, limit);
  try {
    step(phase);
  } catch (const Error&) {
    // Only when the phase ended while ctx had not does the limit count as the cause; then the
    // step's error is replaced. For a 100 ms limit on a stalled handshake, the phase ends, await
    // closes the connection, and "websocket: <timeout>" is thrown.
    if (!phase.Done() || ctx.Done()) throw;
    throw Error("websocket: " + std::string(timeout));
  }
}

void upgrade(Connection& c, const Context& ctx, const Target& t, const WebSocketOptions& options) {
  auto& ws = c.Stream();
  // Copied into the decorator, which Beast keeps and calls when it builds the opening request.
  const auto headers = options.headers;
  ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
    req.set(http::field::user_agent, "molv");
    // set replaces a field that is already present, so a caller's User-Agent overrides "molv".
    for (const auto& h : headers) req.set(h.name, h.value);
  }));
  if (options.readLimit != 0) ws.read_message_max(options.readLimit);
  // Every message goes out as one frame: peers may read a frame as the message.
  ws.auto_fragment(false);
  // The Host header leaves out a default port: "h" for wss on 443, but "h:8443" on any other port,
  // with an IPv6 host in brackets either way.
  const bool defaultPort = t.port == (t.secure ? "443" : "80");
  const std::string host =
      defaultPort ? (t.host.find(':') != std::string::npos ? "[" + t.host + "]" : t.host)
                  : authority(t.host, t.port);
  websocket::response_type response;
  within(ctx, options.responseHeaderTimeout, "timeout awaiting response headers", [&](auto& phase) {
    if (auto ec = c.await(phase, [&](auto handler) {
          ws.async_handshake(response, host, t.path, std::move(handler));
        })) {
      fail("handshake", ec);
    }
  });
}

}  // namespace

// The work happens in this order: header check, URL parsing, route, TCP and proxy tunnel, TLS when
// the URL is wss, then the WebSocket upgrade.
std::unique_ptr<WebSocket> DialWebSocket(const Context& ctx, std::string_view text,
                                         const WebSocketOptions& options) {
  // Every header is checked before any connection is opened, so a header that is rejected never
  // reaches the network.
  for (const auto& h : options.headers) {
    if (auto fault = headerFault(h)) std::rethrow_exception(fault);
  }
  const Target t = parseTarget(text);
  const Route r = route(text, t, options);
  if (!t.secure) {
    auto c = std::make_unique<Connection>(nullptr);
    connect(*c, ctx, r);
    upgrade(*c, ctx, t, options);
    return c;
  }
  // The TLS context and the peer check's slot outlive the connection that refers to them.
  struct SecureOwner {
    asio::ssl::context ssl{asio::ssl::context::tls_client};
    ClientTLS tls;
    Handshake handshake;
    std::unique_ptr<Connection> c;
    explicit SecureOwner(const TLSConfig& config) : tls(config) { handshake.tls = &tls; }
  };
  auto owner = std::make_shared<SecureOwner>(options.tls);
  SSL_CTX* native = owner->ssl.native_handle();
  // Anything other than a TLS 1.3 minimum allows TLS 1.2 and up.
  SSL_CTX_set_min_proto_version(
      native, options.tls.minVersion == TLSVersion::TLS13 ? TLS1_3_VERSION : TLS1_2_VERSION);
  if (options.tls.verifyChain) {
    loadTrust(native);
    // With no callback, OpenSSL's own chain verification decides, and a failure aborts the
    // handshake.
    SSL_CTX_set_verify(native, SSL_VERIFY_PEER, nullptr);
  }
  owner->tls.Configure(native, t.host, &owner->handshake);
  owner->c = std::make_unique<Connection>(&owner->ssl);
  Connection& c = *owner->c;
  connect(c, ctx, r);
  auto& tlsStream = *c.Secure();
  // Server names are sent only for host names: IP literals and zoned link-local addresses are left
  // out.
  const bool zoned = t.host.find('%') != std::string::npos;
  if (!url::ParseIP(t.host) && !zoned &&
      !SSL_set_tlsext_host_name(tlsStream.native_handle(), t.host.c_str())) {
    ERR_clear_error();
    throw Error("websocket: cannot set the server name");
  }
  within(ctx, options.tlsHandshakeTimeout, "TLS handshake timeout", [&](auto& phase) {
    if (auto ec = c.await(phase, [&](auto handler) {
          tlsStream.async_handshake(asio::ssl::stream_base::client, std::move(handler));
        })) {
      // When the TLS configuration recorded a more specific reason for rejecting the peer, that
      // reason is thrown instead of the generic "tls" error.
      if (owner->handshake.peerError) std::rethrow_exception(owner->handshake.peerError);
      fail("tls", ec);
    }
  });
  upgrade(c, ctx, t, options);

  // Hands out the connection while keeping what it refers to alive as long as it is.
  class Owned final : public WebSocket {
   public:
    explicit Owned(std::shared_ptr<SecureOwner> o) : owner_(std::move(o)) {}
    // Ends the connection, which joins its thread, while the SSL context it uses is still alive.
    ~Owned() override { owner_->c.reset(); }
    std::string Read(const Context& ctx) override { return owner_->c->Read(ctx); }
    bool LastReadWasText() const override { return owner_->c->LastReadWasText(); }
    void Write(const Context& ctx, std::string_view text) override { owner_->c->Write(ctx, text); }
    void Close() override { owner_->c->Close(); }
    WebSocketLoop* Loop() override { return owner_->c.get(); }

   private:
    std::shared_ptr<SecureOwner> owner_;
  };
  return std::make_unique<Owned>(std::move(owner));
}

namespace {

// Three threads: one runs the loop's callbacks and timers, one reads, one writes.
class Threads final : public WebSocketLoop {
 public:
  // Each thread starts only after every member has been initialised, because the thread objects
  // are the last members constructed.
  explicit Threads(WebSocket& ws) : ws_(ws) {
    loop_ = std::thread([this] { runLoop(); });
    reader_ = std::thread([this] { runReader(); });
    writer_ = std::thread([this] { runWriter(); });
  }
  // Setting stop_ under the lock wakes all three threads. Cancelling ctx_ ends a Read or Write
  // that is blocked in ws_, so the reader and writer get back to their wait and can be joined.
  ~Threads() override {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
      cv_.notify_all();
    }
    // Reached after the lock is released, so a thread that is finishing a message can post its
    // result.
    ctx_.Cancel();
    loop_.join();
    reader_.join();
    writer_.join();
  }

  void Post(std::function<void()> fn) override {
    std::lock_guard lock(mu_);
    tasks_.push_back(std::move(fn));
    cv_.notify_all();
  }
  // Only one read is held at a time: a second ReadAsync before the reader picks up the first
  // replaces it.
  void ReadAsync(Received done) override {
    std::lock_guard lock(mu_);
    read_ = std::move(done);
    cv_.notify_all();
  }
  void WriteAsync(std::string text, Done done) override {
    std::lock_guard lock(mu_);
    writes_.emplace_back(std::move(text), std::move(done));
    cv_.notify_all();
  }

  class ThreadTimer final : public Timer {
   public:
    ThreadTimer(Threads& t, std::uint64_t id) : t_(t), id_(id) {}
    ~ThreadTimer() override { Cancel(); }
    void Start(std::chrono::milliseconds delay, std::function<void()> fn) override {
      std::lock_guard lock(t_.mu_);
      // Keyed by the timer's id, so a new Start replaces the pending deadline and fn of that same
      // timer.
      t_.timers_[id_] = {std::chrono::steady_clock::now() + delay, std::move(fn)};
      t_.cv_.notify_all();
    }
    void Cancel() override {
      std::lock_guard lock(t_.mu_);
      t_.timers_.erase(id_);
    }

   private:
    Threads& t_;
    std::uint64_t id_;
  };
  std::unique_ptr<Timer> NewTimer() override {
    std::lock_guard lock(mu_);
    return std::make_unique<ThreadTimer>(*this, ++lastTimer_);
  }

 private:
  // Runs posted tasks first, in order, and otherwise the earliest timer that is due. With a timer
  // that is not yet due it waits until that time or a notification; with no timers it waits for a
  // notification.
  void runLoop() {
    std::unique_lock lock(mu_);
    while (!stop_) {
      std::function<void()> fn;
      auto due = timers_.begin();
      // A linear scan for the earliest deadline; when timers_ is empty, due stays at end() and the
      // loop body never runs.
      for (auto t = timers_.begin(); t != timers_.end(); ++t) {
        if (t->second.first < due->second.first) due = t;
      }
      if (!tasks_.empty()) {
        fn = std::move(tasks_.front());
        tasks_.pop_front();
      } else if (due != timers_.end() && due->second.first <= std::chrono::steady_clock::now()) {
        fn = std::move(due->second.second);
        timers_.erase(due);
      } else if (due != timers_.end()) {
        cv_.wait_until(lock, due->second.first);
        continue;
      } else {
        cv_.wait(lock);
        continue;
      }
      // The lock is released while fn runs, so fn may Post, start timers or queue reads and writes
      // without deadlocking.
      lock.unlock();
      fn();
      lock.lock();
    }
  }

  void runReader() {
    std::unique_lock lock(mu_);
    for (;;) {
      // cv_ is shared with the loop and the writer, so this thread also wakes on their
      // notifications and goes back to sleep on its predicate.
      cv_.wait(lock, [&] { return stop_ || read_; });
      if (stop_) return;
      auto done = std::exchange(read_, nullptr);
      lock.unlock();
      std::string message;
      std::exception_ptr error;
      try {
        message = ws_.Read(ctx_);
      } catch (const std::exception&) {
        error = std::current_exception();
      }
      // The result is handed to the loop thread, so done always runs there. The string lives in
      // the task, which keeps the view valid during the call.
      Post([done = std::move(done), error, message = std::move(message)] { done(error, message); });
      lock.lock();
    }
  }

  void runWriter() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return stop_ || !writes_.empty(); });
      if (stop_) return;
      // Each write is taken in turn, so messages reach ws_ in the order WriteAsync queued them,
      // one at a time.
      auto [text, done] = std::move(writes_.front());
      writes_.pop_front();
      lock.unlock();
      std::exception_ptr error;
      try {
        ws_.Write(ctx_, text);
      } catch (const std::exception&) {
        error = std::current_exception();
      }
      Post([done = std::move(done), error] { done(error); });
      lock.lock();
    }
  }

  WebSocket& ws_;
  // Shared by every Read and Write, and cancelled only by the destructor.
  const Context ctx_ = Context::WithCancel(Context::Background());
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::deque<std::function<void()>> tasks_;
  Received read_;
  std::deque<std::pair<std::string, Done>> writes_;
  std::uint64_t lastTimer_ = 0;
  std::map<std::uint64_t, std::pair<std::chrono::steady_clock::time_point, std::function<void()>>>
      timers_;
  std::thread loop_, reader_, writer_;
};

}  // namespace

// ws must outlive the returned loop, which keeps only a reference to it.
std::unique_ptr<WebSocketLoop> ThreadLoop(WebSocket& ws) { return std::make_unique<Threads>(ws); }

}  // namespace molv::net
