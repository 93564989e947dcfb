/*
 * Serves HTTP/1.1 on a loopback port with Boost.Asio and Beast, all on one io_context that Start
 * runs on a thread of its own. The accept loop makes a session per connection, and each session
 * reads a request, asks the handler for a reply, writes it, then either reads again or closes.
 * Sessions stay alive only through the shared_ptr their pending operations capture; the server
 * keeps weak pointers so that Shutdown can close the idle ones. Shutdown posts its work to the
 * server thread, so the session list and the flags are only ever touched there, and it waits out
 * the grace timer before stopping the io_context.
 */
#include "net/loopback_server.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <list>
#include <optional>
#include <thread>

#include "core/error.h"
#include "platform/process.h"

namespace molv::net {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

}  // namespace

struct LoopbackServer::Impl {
  Impl(Handler h, LoopbackOptions o)
      : handler(std::move(h)), options(o), acceptor(ioc), grace(ioc) {}

  // One connection. It lives as long as some pending read or write holds a shared_ptr to it, so
  // nothing else has to own it.
  struct session : std::enable_shared_from_this<session> {
    session(Impl& srv, tcp::socket socket) : server(srv), stream(std::move(socket)) {}

    // A connection counts as idle only between requests, so one that was just opened is given
    // the grace period to send its request.
    void read(bool betweenRequests) {
      idle = betweenRequests;
      // A parser reads exactly one message, so each request gets a fresh one. The buffer is kept,
      // because it may already hold the bytes of a pipelined next request.
      parser.emplace();
      // Header bytes past this limit end the read with http::error::header_limit, which onRead
      // answers with 431.
      parser->header_limit(static_cast<std::uint32_t>(server.options.headerLimit));
      // The deadline covers the whole read. When it passes, the read fails and onRead closes the
      // connection without a reply.
      stream.expires_after(server.options.timeout);
      http::async_read(
          stream, buffer, *parser, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            self->onRead(ec);
          });
    }

    void onRead(beast::error_code ec) {
      // Cleared before the handler runs, so a Shutdown posted meanwhile treats this connection as
      // busy and gives it the grace period.
      idle = false;
      // The request never reaches the handler. The version 11 is Beast's encoding of HTTP/1.1, and
      // keep_alive(false) makes write close the connection afterwards.
      if (ec == http::error::header_limit) {
        reply =
            http::response<http::string_body>(http::status::request_header_fields_too_large, 11);
        reply.body() = "431 Request Header Fields Too Large";
        reply.keep_alive(false);
        return write();
      }
      // Any other error, such as a timeout or the client closing, ends the connection with nothing
      // written.
      if (ec) return close();
      const auto& req = parser->get();
      // These views point into the parser's message, which stays alive only until the next read
      // replaces the parser.
      LoopbackRequest request{req.method_string(), req.target(), {}};
      auto hosts = req.equal_range(http::field::host);
      for (auto it = hosts.first; it != hosts.second; ++it) request.hosts.push_back(it->value());
      LoopbackReply answer = server.handler(request);
      reply = http::response<http::string_body>(static_cast<http::status>(answer.status),
                                                req.version());
      // set replaces any earlier field with the same name, so of duplicate names in answer.headers
      // only the last is sent.
      for (const auto& [name, value] : answer.headers) reply.set(name, value);
      reply.body() = std::move(answer.body);
      // Shutdown may have begun while the handler ran. Turning keep-alive off on an HTTP/1.1 reply
      // adds "Connection: close".
      reply.keep_alive(req.keep_alive() && !server.shuttingDown);
      write();
    }

    void write() {
      // Sets Content-Length from the body, e.g. 5 for "made\n".
      reply.prepare_payload();
      stream.expires_after(server.options.timeout);
      http::async_write(
          stream, reply, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec || !self->reply.keep_alive() || self->server.shuttingDown) {
              return self->close();
            }
            // Now between requests, so the connection counts as idle until bytes of the next
            // request complete a read.
            self->read(true);
          });
    }

    void close() {
      beast::error_code ignored;
      // The peer may already be gone, so a failed shutdown is of no interest.
      stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
      stream.close();
    }

    Impl& server;
    beast::tcp_stream stream;
    beast::flat_buffer buffer;
    std::optional<http::request_parser<http::string_body>> parser;
    http::response<http::string_body> reply;
    bool idle = false;
  };

  void accept() {
    acceptor.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
      // Closing the acceptor in Shutdown completes the pending accept with an error; this check
      // keeps that from being reported as a failure.
      if (shuttingDown) return;
      if (ec) {
        // Accept is not re-armed, so the server takes no new connections after this.
        fail(
            std::make_exception_ptr(Error("accept", std::make_exception_ptr(Error(ec.message())))));
        return;
      }
      try {
        // If marking the socket fails, the socket is dropped as it leaves scope, and accepting
        // goes on.
        platform::NotInherited(static_cast<std::uintptr_t>(socket.native_handle()));
      } catch (const Error&) {
        // A connection that could leak into a child is not served.
        return accept();
      }
      auto s = std::make_shared<session>(*this, std::move(socket));
      // Expired entries are pruned on each accept, so the list stays about the size of the open
      // connections.
      sessions.remove_if([](const std::weak_ptr<session>& w) { return w.expired(); });
      sessions.push_back(s);
      s->read(false);
      accept();
    });
  }

  // The failed flag keeps onFailure to one call, whether the failure comes from an accept or from
  // an exception that escaped ioc.run.
  void fail(std::exception_ptr e) {
    if (failed) return;
    failed = true;
    if (onFailure) onFailure(std::move(e));
  }

  Handler handler;
  LoopbackOptions options;
  std::function<void(std::exception_ptr)> onFailure;
  std::string address;
  asio::io_context ioc;
  tcp::acceptor acceptor;
  asio::steady_timer grace;
  std::list<std::weak_ptr<session>> sessions;  // touched only on the server's thread
  bool shuttingDown = false;                   // likewise
  bool failed = false;                         // likewise
  std::thread thread;
};

// Port 0 lets the system pick the port. The socket is marked non-inheritable before bind, and
// Boost errors become Error with the system's message.
LoopbackServer::LoopbackServer(Handler handler, LoopbackOptions options)
    : impl_(std::make_unique<Impl>(std::move(handler), options)) {
  try {
    tcp::endpoint where(asio::ip::make_address_v4("127.0.0.1"), 0);
    impl_->acceptor.open(where.protocol());
    platform::NotInherited(static_cast<std::uintptr_t>(impl_->acceptor.native_handle()));
    impl_->acceptor.bind(where);
    impl_->acceptor.listen();
  } catch (const boost::system::system_error& e) {
    throw Error(e.code().message());
  }
  auto local = impl_->acceptor.local_endpoint();
  impl_->address = local.address().to_string() + ":" + std::to_string(local.port());
}

LoopbackServer::~LoopbackServer() { Shutdown(); }

const std::string& LoopbackServer::Address() const { return impl_->address; }

void LoopbackServer::Start(std::function<void(std::exception_ptr)> onFailure) {
  Impl& s = *impl_;
  s.onFailure = std::move(onFailure);
  s.accept();
  // The thread uses Impl by reference; the destructor's Shutdown joins it before Impl is freed. An
  // exception thrown by the handler leaves ioc.run and ends up in fail.
  s.thread = std::thread([&s] {
    try {
      s.ioc.run();
    } catch (const Error&) {
      s.fail(std::current_exception());
    } catch (const std::exception& e) {
      s.fail(std::make_exception_ptr(Error(e.what())));
    }
  });
}

void LoopbackServer::Shutdown() {
  Impl& s = *impl_;
  // Not joinable when Start never ran, or when an earlier Shutdown has already joined, so a second
  // call returns at once.
  if (!s.thread.joinable()) return;
  asio::post(s.ioc, [&s] {
    s.shuttingDown = true;
    boost::system::error_code ignored;
    s.acceptor.close(ignored);
    for (auto& weak : s.sessions) {
      // Busy connections are left alone; their write sees shuttingDown and closes them.
      if (auto session = weak.lock(); session && session->idle) session->close();
    }
    s.grace.expires_after(s.options.shutdownGrace);
    // The timer always runs its full length, so Shutdown takes at least shutdownGrace even when no
    // request is open, e.g. one second by default.
    s.grace.async_wait([&s](boost::system::error_code) { s.ioc.stop(); });
  });
  s.thread.join();
}

}  // namespace molv::net
