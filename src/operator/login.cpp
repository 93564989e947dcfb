#include "operator/login.h"

#include <openssl/crypto.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <iterator>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "core/ascii.h"
#include "core/encoding.h"
#include "core/error.h"
#include "crypto/random.h"
#include "crypto/sha256.h"
#include "net/http.h"
#include "operator/command.h"
#include "operator/patterns.h"
#include "platform/file.h"
#include "platform/process_args.h"
#include "platform/stream.h"

#ifndef MOLV_SESSION_TOKEN_PREFIX
#error "MOLV_SESSION_TOKEN_PREFIX must name the service's session-token prefix"
#endif

namespace molv::op {

const std::string_view kSessionTokenPrefix = MOLV_SESSION_TOKEN_PREFIX;
static_assert(std::string_view(MOLV_SESSION_TOKEN_PREFIX).size() == 3);

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr std::size_t kTokenFileLimit = 16384;
constexpr std::size_t kExchangeReplyLimit = 16384;
constexpr std::size_t kCallbackHeaderLimit = 8192;
constexpr std::size_t kSessionTokenLength = 46;
constexpr auto kCallbackTimeout = std::chrono::seconds(5);
constexpr auto kShutdownGrace = std::chrono::seconds(1);
constexpr auto kUnsavedRevokeTimeout = std::chrono::seconds(5);

constexpr std::string_view kCallbackOK =
    "Authorization received. Return to your terminal to check that login completed. You can "
    "close this tab.\n";

// Where the callback server hands its results to the waiting command: one code, one final error.
struct callbackSlots {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::string> code;
  std::exception_ptr serverError;
  bool serverEnded = false;

  // Never waits: the first code is kept and every later one refused.
  bool offerCode(std::string c) {
    std::lock_guard lock(mu);
    if (code) return false;
    code = std::move(c);
    cv.notify_all();
    return true;
  }
  void serverFailed(std::exception_ptr e) {
    std::lock_guard lock(mu);
    if (serverEnded) return;
    serverEnded = true;
    serverError = std::move(e);
    cv.notify_all();
  }
};

// Percent-decoding of a query component ("+" is a space) or of a path; nullopt for a bad escape.
std::optional<std::string> unescape(std::string_view s, bool query) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = ascii::HexDigitValue(s[i + 1]), lo = ascii::HexDigitValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (query && s[i] == '+') {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

// The values of a query by name; nullopt when any part of it does not parse. Semicolons are not
// separators and make the query invalid.
std::optional<std::multimap<std::string, std::string>> parseQuery(std::string_view q) {
  std::multimap<std::string, std::string> values;
  while (!q.empty()) {
    auto amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view{} : q.substr(amp + 1);
    if (part.find(';') != std::string_view::npos) return std::nullopt;
    if (part.empty()) continue;
    auto eq = part.find('=');
    auto key = unescape(part.substr(0, eq), true);
    auto value =
        unescape(eq == std::string_view::npos ? std::string_view{} : part.substr(eq + 1), true);
    if (!key || !value) return std::nullopt;
    values.emplace(std::move(*key), std::move(*value));
  }
  return values;
}

bool validCode(const std::string& code) {
  if (code.size() != 43) return false;
  try {
    return encoding::Base64URLDecode(code).size() == 32;
  } catch (const Error&) {
    return false;
  }
}

bool sameSecret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

struct callbackReply {
  http::status status;
  std::string_view text;
};

// The whole decision about one request to the loopback server.
callbackReply judgeCallback(const http::request<http::string_body>& req, std::string_view address,
                            std::string_view state, callbackSlots& slots) {
  const callbackReply invalid{http::status::bad_request, "Invalid CLI callback\n"};
  if (req.method_string() != "GET") return invalid;
  auto hosts = req.equal_range(http::field::host);
  if (std::distance(hosts.first, hosts.second) != 1 || hosts.first->value() != address) {
    return invalid;
  }
  std::string_view target = req.target();
  auto mark = target.find('?');
  auto path = unescape(target.substr(0, mark), false);
  if (!path || *path != "/callback") return invalid;
  auto query =
      parseQuery(mark == std::string_view::npos ? std::string_view{} : target.substr(mark + 1));
  if (!query || query->count("state") != 1 || query->count("code") != 1) return invalid;
  if (!sameSecret(query->find("state")->second, state)) return invalid;
  const std::string& code = query->find("code")->second;
  if (!validCode(code)) return {http::status::bad_request, "Invalid CLI code\n"};
  if (!slots.offerCode(code)) return {http::status::conflict, "Callback already received\n"};
  return {http::status::ok, kCallbackOK};
}

// The loopback HTTP server of one browser sign-in. It runs on a thread of its own; connections
// are served side by side on that thread.
class callbackServer {
 public:
  callbackServer(std::string state, callbackSlots& slots)
      : state_(std::move(state)), slots_(slots), acceptor_(ioc_), grace_(ioc_) {
    try {
      tcp::endpoint where(asio::ip::make_address_v4("127.0.0.1"), 0);
      acceptor_.open(where.protocol());
      acceptor_.bind(where);
      acceptor_.listen();
    } catch (const boost::system::system_error& e) {
      throw Error("listen for browser login", std::make_exception_ptr(Error(e.code().message())));
    }
    auto local = acceptor_.local_endpoint();
    address_ = local.address().to_string() + ":" + std::to_string(local.port());
  }

  ~callbackServer() { Shutdown(); }

  callbackServer(const callbackServer&) = delete;
  callbackServer& operator=(const callbackServer&) = delete;

  const std::string& Address() const { return address_; }

  void Start() {
    accept();
    thread_ = std::thread([this] {
      try {
        ioc_.run();
      } catch (const std::exception& e) {
        slots_.serverFailed(std::make_exception_ptr(Error(e.what())));
      }
    });
  }

  // Stops accepting, closes idle connections and gives running callbacks a moment to finish.
  void Shutdown() {
    if (!thread_.joinable()) return;
    asio::post(ioc_, [this] {
      shuttingDown_ = true;
      boost::system::error_code ignored;
      acceptor_.close(ignored);
      for (auto& weak : sessions_) {
        if (auto s = weak.lock(); s && s->idle) s->close();
      }
      grace_.expires_after(kShutdownGrace);
      grace_.async_wait([this](boost::system::error_code) { ioc_.stop(); });
    });
    thread_.join();
  }

 private:
  struct session : std::enable_shared_from_this<session> {
    session(callbackServer& srv, tcp::socket socket) : server(srv), stream(std::move(socket)) {}

    // A connection counts as idle only between requests, so one that was just opened is given
    // the grace period to send its callback.
    void read(bool betweenRequests) {
      idle = betweenRequests;
      parser.emplace();
      parser->header_limit(kCallbackHeaderLimit);
      stream.expires_after(kCallbackTimeout);
      http::async_read(
          stream, buffer, *parser, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            self->onRead(ec);
          });
    }

    void onRead(beast::error_code ec) {
      idle = false;
      if (ec == http::error::header_limit) {
        reply =
            http::response<http::string_body>(http::status::request_header_fields_too_large, 11);
        reply.body() = "431 Request Header Fields Too Large";
        reply.keep_alive(false);
        return write();
      }
      if (ec) return close();
      const auto& req = parser->get();
      auto verdict = judgeCallback(req, server.address_, server.state_, server.slots_);
      reply = http::response<http::string_body>(verdict.status, req.version());
      reply.set(http::field::cache_control, "no-store");
      reply.set("Referrer-Policy", "no-referrer");
      reply.set("Content-Security-Policy", "default-src 'none'; frame-ancestors 'none'");
      reply.set(http::field::content_type, "text/plain; charset=utf-8");
      reply.body() = std::string(verdict.text);
      reply.keep_alive(req.keep_alive() && !server.shuttingDown_);
      write();
    }

    void write() {
      reply.prepare_payload();
      stream.expires_after(kCallbackTimeout);
      http::async_write(
          stream, reply, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec || !self->reply.keep_alive() || self->server.shuttingDown_) {
              return self->close();
            }
            self->read(true);
          });
    }

    void close() {
      beast::error_code ignored;
      stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
      stream.close();
    }

    callbackServer& server;
    beast::tcp_stream stream;
    beast::flat_buffer buffer;
    std::optional<http::request_parser<http::string_body>> parser;
    http::response<http::string_body> reply;
    bool idle = false;
  };

  void accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
      if (shuttingDown_) return;
      if (ec) {
        slots_.serverFailed(
            std::make_exception_ptr(Error("accept", std::make_exception_ptr(Error(ec.message())))));
        return;
      }
      auto s = std::make_shared<session>(*this, std::move(socket));
      sessions_.remove_if([](const std::weak_ptr<session>& w) { return w.expired(); });
      sessions_.push_back(s);
      s->read(false);
      accept();
    });
  }

  std::string state_;
  callbackSlots& slots_;
  std::string address_;
  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  asio::steady_timer grace_;
  std::list<std::weak_ptr<session>> sessions_;  // touched only on the server's thread
  bool shuttingDown_ = false;                   // likewise
  std::thread thread_;
};

struct exchangeRequest {
  std::string code, codeVerifier, redirectUri;
};
constexpr auto JsonFields(const exchangeRequest*) {
  return json::Fields(json::Member("code", &exchangeRequest::code),
                      json::Member("codeVerifier", &exchangeRequest::codeVerifier),
                      json::Member("redirectUri", &exchangeRequest::redirectUri));
}

struct exchangeReply {
  std::string token;
  std::int64_t expiresAt = 0;
};
constexpr auto JsonFields(const exchangeReply*) {
  return json::Fields(json::Member("token", &exchangeReply::token),
                      json::Member("expiresAt", &exchangeReply::expiresAt));
}

struct tokenDocument {
  std::string token;
};
constexpr auto JsonFields(const tokenDocument*) {
  return json::Fields(json::Member("token", &tokenDocument::token));
}

std::int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string trimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  auto last = s.find_last_not_of(kSpace);
  return std::string(s.substr(first, last - first + 1));
}

std::string readToken(const std::string& path) {
  auto read = platform::ReadBounded(path, kTokenFileLimit);
  if (read.OverLimit) throw Error("credential file too large");
  std::string token = trimSpace(read.Data);
  tokenDocument doc;
  try {
    json::Decode(token, doc);
    if (!doc.token.empty()) return doc.token;
  } catch (const Error&) {
    // Not a JSON token document: the text itself is the token.
  }
  return token;
}

// Revokes a new browser session when the command ends before the session was saved.
class unsavedSession {
 public:
  unsavedSession(const Profile& profile, std::ostream& err) : profile_(profile), err_(err) {}
  unsavedSession(const unsavedSession&) = delete;
  unsavedSession& operator=(const unsavedSession&) = delete;
  ~unsavedSession() {
    if (saved_) return;
    try {
      // The command's own context may be what ended it, so the revocation gets its own.
      auto ctx = Context::WithTimeout(Context::Background(), kUnsavedRevokeTimeout);
      revokeSession(ctx, profile_);
    } catch (const Error&) {
      try {
        platform::WriteStream(
            err_, "Could not revoke the unsaved CLI session; revoke it in API credentials.\n");
      } catch (const Error&) {
        // Nothing is left to tell the operator with.
      }
    }
  }
  void Saved() { saved_ = true; }

 private:
  Profile profile_;
  std::ostream& err_;
  bool saved_ = false;
};

}  // namespace

std::pair<std::string, std::string> loginOrigins(std::string_view apiOrigin,
                                                 std::string_view webOrigin) {
  std::string api(apiOrigin), web(webOrigin);
  if (api.empty() || api == kDefaultBrowserOrigin) api = kDefaultManagementOrigin;
  if (web.empty()) web = api == kDefaultManagementOrigin ? std::string(kDefaultBrowserOrigin) : api;
  Origin(api);
  Origin(web);
  return {api, web};
}

std::string loginSecret() { return encoding::Base64URLEncode(crypto::RandomBytes(32)); }

std::string codeChallenge(std::string_view verifier) {
  auto digest = crypto::Sha256Sum(verifier);
  return encoding::Base64URLEncode(std::span<const std::uint8_t>(digest));
}

void revokeSession(const Context& ctx, const Profile& profile) {
  try {
    Client{profile}.Request(ctx, "DELETE", "/cli-login/session");
  } catch (const APIError& e) {
    if (e.Status() != 401 && e.Status() != 403) throw;
  }
}

Profile browserLogin(const Context& ctx, std::string_view webOrigin, std::ostream& err,
                     const browserOpener& open, Profile profile) {
  const std::string verifier = loginSecret();
  const std::string state = loginSecret();

  callbackSlots slots;
  callbackServer server(state, slots);
  const std::string redirectURI = "http://" + server.Address() + "/callback";
  server.Start();

  const std::string signInURL =
      std::string(webOrigin) +
      "/cli-login?code_challenge=" + encoding::QueryEscape(codeChallenge(verifier)) +
      "&code_challenge_method=S256" + "&redirect_uri=" + encoding::QueryEscape(redirectURI) +
      "&state=" + encoding::QueryEscape(state) + "&team=" + encoding::QueryEscape(profile.Team);
  platform::WriteStream(err,
                        "Open this URL in your team's browser profile:\n" + signInURL +
                            "\nMatch this code before approving: " + state.substr(0, 8) + "\n");
  if (open) {
    try {
      open(signInURL);
    } catch (const Error&) {
      platform::WriteStream(err,
                            "Could not open a browser. Open the URL above on this computer.\n");
    }
  }

  std::string code;
  {
    auto wake = ctx.OnDone([&] {
      std::lock_guard lock(slots.mu);
      slots.cv.notify_all();
    });
    std::unique_lock lock(slots.mu);
    slots.cv.wait(lock, [&] { return ctx.Done() || slots.serverEnded || slots.code; });
    if (!slots.code) {
      if (slots.serverEnded) throw Error("browser login callback failed", slots.serverError);
      throw Error("browser login cancelled or timed out", std::make_exception_ptr(*ctx.Err()));
    }
    code = *slots.code;
  }
  server.Shutdown();

  net::ClientOptions options;
  options.redirectRefusal = "CLI login redirect refused; use the API origin with --url";
  options.timeout = std::chrono::seconds(30);
  net::Client client(std::move(options));
  net::Request req("POST",
                   profile.URL + "/v1/organizations/" + profile.Team + "/cli-login/exchange",
                   json::Encode(exchangeRequest{code, verifier, redirectURI}));
  req.AddHeader("Content-Type", "application/json");
  auto resp = client.Do(ctx, req);
  auto body = resp.ReadBody(kExchangeReplyLimit);
  if (resp.Status() != 201 || body.overLimit) {
    throw Error("browser login exchange failed (" + std::to_string(resp.Status()) +
                "); run molv login again");
  }
  exchangeReply reply;
  try {
    json::Decode(body.bytes, reply);
  } catch (const Error&) {
    throw Error("invalid browser login response");
  }
  if (reply.token.size() != kSessionTokenLength || !reply.token.starts_with(kSessionTokenPrefix) ||
      reply.expiresAt <= nowMillis()) {
    throw Error("invalid browser login response");
  }
  profile.Token = reply.token;
  profile.ExpiresAt = reply.expiresAt;
  profile.Session = true;
  return profile;
}

json::Value Login(LoginRun run) {
  Profile& profile = run.profile;
  if (!resourceIDPattern().Match(profile.Team)) throw Error("--team is required");
  std::string name = run.profileName;
  if (name.empty()) name = run.saved.Current;
  if (name.empty()) name = "default";
  if (!resourceIDPattern().Match(name)) throw Error("invalid profile name");

  auto [api, web] = loginOrigins(profile.URL, run.webURL);
  profile.URL = api;
  profile.Session = false;
  profile.ExpiresAt = 0;

  if (!run.tokenFile.empty()) profile.Token = readToken(run.tokenFile);
  auto envToken = platform::Getenv("MOLVEX_TOKEN");
  if (run.tokenFile.empty() && (!envToken || envToken->empty())) {
    profile = browserLogin(
        run.ctx, web, run.err, run.noBrowser ? browserOpener{} : openBrowser, std::move(profile));
  } else if (profile.Token.empty()) {
    throw Error("credential file is empty");
  }

  std::optional<unsavedSession> unsaved;
  if (profile.Session) unsaved.emplace(profile, run.err);

  json::Value me;
  Client{profile}.Request(run.ctx, "GET", "/me", nullptr, &me);
  if (!me.IsObject() && !me.IsNull()) throw Error("invalid management response");

  Profile previous;
  if (auto it = run.saved.Profiles.find(name); it != run.saved.Profiles.end()) {
    previous = it->second;
  }
  run.saved.Profiles[name] = profile;
  Save(run.configPath, 1, name, run.saved.Profiles);
  if (unsaved) unsaved->Saved();

  if (previous.Session && previous.Token != profile.Token) {
    try {
      revokeSession(run.ctx, previous);
    } catch (const Error&) {
      platform::WriteStream(
          run.err,
          "Signed in. Could not revoke the previous CLI session; revoke it in API credentials.\n");
    }
  }

  const json::Value* email = me.Find("email");
  return json::Object{{"expiresAt", profile.ExpiresAt},
                      {"profile", name},
                      {"project", profile.Project},
                      {"signedInAs", email ? *email : json::Value(nullptr)},
                      {"team", profile.Team},
                      {"url", profile.URL}};
}

}  // namespace molv::op
