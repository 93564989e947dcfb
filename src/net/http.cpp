/*
 * An HTTP/1.1 client over libcurl's multi interface, driven synchronously on the caller's thread.
 * Client shares a ClientState that pools one multi handle per connection (a Slot), keyed by
 * scheme, host, port and proxy; it caps live connections per host and keeps a few idle ones.
 * Client::Do builds a Transfer, which takes a slot, configures a fresh easy handle and pumps curl
 * until the final headers arrive. The body then stays paused until Response::ReadBody or
 * StreamBody resumes it. Each pump checks the context and the client's phase limits, and
 * destroying the Transfer returns its slot to the pool.
 */
#include "net/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "core/ascii.h"
#include "core/error.h"
#include "core/text.h"
#include "net/proxy.h"
#include "net/tls.h"
#include "net/url.h"
#include "platform/os_error.h"
#include "platform/process_args.h"

namespace molv::net {

namespace {

using Clock = std::chrono::steady_clock;

// Idle connections kept per host beyond those in use.
constexpr std::size_t kMaxIdlePerHost = 2;

// These deleters let unique_ptr free curl handles and header lists with curl's own cleanup calls.
struct EasyDeleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// curl_global_init must run once before any handle exists; call_once ensures that even when
// several Clients are built at the same time.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Letters, digits and the listed symbols count as token characters. The c != 0 test is needed
// because strchr also matches the string's terminating NUL.
bool isTokenChar(unsigned char c) {
  return ascii::IsAlnum(static_cast<char>(c)) ||
         (c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

// An empty string is not a token, so empty names and methods are rejected.
bool isToken(std::string_view s) {
  return !s.empty() &&
         std::all_of(s.begin(), s.end(), [](unsigned char c) { return isTokenChar(c); });
}

// Rejects every control character except tab, and also DEL, so CR or LF can never end a header
// line early.
bool validHeaderValue(std::string_view v) {
  return std::none_of(v.begin(), v.end(),
                      [](unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; });
}

// Strips leading spaces and tabs, and trailing spaces, tabs, CR and LF, so header lines that curl
// delivers with their CRLF come out bare.
std::string_view trimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// "Get", "Post", ...: how errors name the method.
std::string errorOp(std::string_view method) {
  // The first character is kept as given and the rest is lowered, so "DELETE" becomes "Delete".
  if (method.empty()) return "Get";
  return std::string(method.substr(0, 1)) + ascii::ToLower(method.substr(1));
}

// The header lines the request's framing owns; a caller's copy would contradict the body.
bool isFramingHeader(std::string_view name) {
  for (std::string_view framing : {"Host", "Content-Length", "Transfer-Encoding", "Trailer"}) {
    if (ascii::EqualsIgnoreCase(name, framing)) return true;
  }
  return false;
}

// A variable that is set but empty counts as unset, so SSL_CERT_FILE= never hands curl an empty
// path.
std::optional<std::string> nonEmptyEnv(std::string_view name) {
  auto value = platform::Getenv(name);
  if (value && value->empty()) return std::nullopt;
  return value;
}

}  // namespace

// Codes not in the table, such as 299, give an empty string.
std::string StatusText(int code) {
  static const std::map<int, std::string> table = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Request Entity Too Large"},
      {414, "Request URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Requested Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  auto it = table.find(code);
  return it == table.end() ? std::string() : it->second;
}

// An empty method becomes GET before it is checked. The parsed URL is thrown away here; Transfer
// parses the URL again when the request is sent.
Request::Request(std::string method, std::string url, std::string body)
    : method_(method.empty() ? "GET" : std::move(method)),
      url_(std::move(url)),
      body_(std::move(body)) {
  if (!isToken(method_)) throw Error("net/http: invalid method " + text::Quote(method_));
  parseRequestURL(url_);
}

// Keeps headers in order and allows duplicates; names and values are checked only in Client::Do.
void Request::AddHeader(std::string name, std::string value) {
  headers_.push_back({std::move(name), std::move(value)});
}

// One connection's worth of curl state: a multi handle whose cache keeps the connection to one
// host between transfers. A slot serves one transfer at a time.
struct Slot {
  // The pool key built in Transfer::begin, which includes the proxy, so requests through different
  // proxies never share a connection.
  std::string key;
  std::unique_ptr<CURLM, MultiDeleter> multi;
  // Its tls pointer is set when the slot is made; peerError is cleared at the start of each
  // transfer.
  Handshake handshake;
  // Set when the slot goes back to the idle list; acquire drops slots that have been idle longer
  // than idleTimeout.
  Clock::time_point idleSince;
};

// Shared through shared_ptr by Client and every Transfer, so a Response can outlive its Client and
// still return its slot.
struct ClientState {
  explicit ClientState(ClientOptions o) : options(std::move(o)), tls(options.tls) {}

  ClientOptions options;
  ClientTLS tls;
  // Filled from SSL_CERT_FILE and SSL_CERT_DIR by the Client constructor.
  std::optional<std::string> caFile;
  std::optional<std::string> caPath;

  // mu guards hosts. cv is notified whenever a slot is released or a waiting context ends.
  std::mutex mu;
  std::condition_variable cv;
  struct Host {
    std::vector<std::unique_ptr<Slot>> idle;
    int live = 0;  // idle and in use
  };
  std::map<std::string, Host> hosts;

  // A slot for key, waiting while the host has its most connections in use; nullptr when ctx ends
  // first.
  std::unique_ptr<Slot> acquire(const std::string& key, const Context& ctx) {
    bool ended = false;
    // Declared before the lock, so it is released (waiting for a running callback, which takes the
    // lock) only after the lock is.
    auto wake = ctx.OnDone([this, &ended] {
      {
        std::lock_guard lock(mu);
        ended = true;
      }
      cv.notify_all();
    });
    // Expired slots are destroyed only after the lock, which is declared later, has been released,
    // so curl cleanup runs outside the critical section.
    std::vector<std::unique_ptr<Slot>> expired;
    std::unique_lock lock(mu);
    Host& host = hosts[key];
    while (true) {
      // Expiry is checked again on every pass, because time passes while waiting on cv. With
      // idleTimeout 90s, a slot idle for more than 90s is dropped and its place in live is freed.
      if (options.idleTimeout.count() > 0) {
        auto oldest = Clock::now() - options.idleTimeout;
        for (auto it = host.idle.begin(); it != host.idle.end();) {
          if ((*it)->idleSince < oldest) {
            expired.push_back(std::move(*it));
            it = host.idle.erase(it);
            --host.live;
          } else {
            ++it;
          }
        }
      }
      // Reuses the most recently released slot, taken from the back.
      if (!host.idle.empty()) {
        auto slot = std::move(host.idle.back());
        host.idle.pop_back();
        return slot;
      }
      // maxConnsPerHost of zero or less means no cap. With a cap of 2 and two live slots, the
      // caller waits until a slot is released or ctx ends.
      if (options.maxConnsPerHost <= 0 || host.live < options.maxConnsPerHost) {
        ++host.live;
        break;
      }
      // ended is checked only after trying for a slot, so a slot that is already free is still
      // handed out.
      if (ended) return nullptr;
      cv.wait(lock);
    }
    // The place is counted in live before unlocking, so other callers cannot go over the cap while
    // the multi handle is being made.
    lock.unlock();
    auto slot = std::make_unique<Slot>();
    slot->key = key;
    slot->multi.reset(curl_multi_init());
    slot->handshake.tls = &tls;
    if (!slot->multi) {
      // Returns the counted place without a slot, so live drops again.
      release(nullptr, key);
      throw Error("out of memory");
    }
    return slot;
  }

  // Returns a slot (or only its place, when slot is null) to the pool.
  void release(std::unique_ptr<Slot> slot, const std::string& key) {
    std::unique_ptr<Slot> dropped;
    {
      std::lock_guard lock(mu);
      Host& host = hosts[key];
      // At most kMaxIdlePerHost slots stay idle; any further slot, or a null one, frees its place
      // in live, and a dropped slot is destroyed after the lock is released.
      if (slot && host.idle.size() < kMaxIdlePerHost) {
        slot->idleSince = Clock::now();
        host.idle.push_back(std::move(slot));
      } else {
        dropped = std::move(slot);
        --host.live;
      }
    }
    // Notifies after unlocking. Waiters for every host wake up and each one rechecks its own Host.
    cv.notify_all();
  }

  // Drops every idle slot of every host and takes them off live; slots in use are not touched.
  // dropped outlives the lock, so curl cleanup runs unlocked.
  void closeIdle() {
    std::vector<std::unique_ptr<Slot>> dropped;
    std::lock_guard lock(mu);
    for (auto& [key, host] : hosts) {
      host.live -= static_cast<int>(host.idle.size());
      for (auto& slot : host.idle) dropped.push_back(std::move(slot));
      host.idle.clear();
    }
  }
};

// One request in flight, from sending until its body is read or dropped.
struct Transfer {
  std::shared_ptr<ClientState> client;
  // The caller's own context, kept apart from ctx so contextFailure can tell the caller's ending
  // from the client timeout.
  Context parent;
  Context ctx;  // parent, bounded by the client's own time limit when it has one
  std::string method;
  std::string url;
  std::string body;
  std::string prefix;  // `Method "URL"` for errors
  url::URL parts;
  // Set only when proxies come from the environment and one applies; otherwise the connection is
  // direct.
  std::optional<std::string> proxy;

  std::unique_ptr<Slot> slot;
  std::unique_ptr<CURL, EasyDeleter> easy;
  std::unique_ptr<curl_slist, ListDeleter> headerList;
  // True while easy is added to the slot's multi handle, so abort and finish remove it only once.
  bool attached = false;
  // Wakes curl_multi_poll when ctx ends; released in finish, before the slot goes back.
  Context::Registration wake;
  // curl writes its detailed failure text here; transportCause prefers it to curl_easy_strerror.
  std::array<char, CURL_ERROR_SIZE> errorBuffer{};

  // The phase start times phaseDeadline works from: slot acquired, TLS context set up, request
  // about to be sent.
  Clock::time_point start;
  std::optional<Clock::time_point> handshakeStart;
  std::optional<Clock::time_point> requestStart;

  // Filled by headerLine and reset at each status line, so only the final reply's values remain.
  int status = 0;
  std::string reason;
  std::vector<Header> headers;
  bool headersDone = false;

  bool done = false;  // curl finished, or we stopped it
  CURLcode result = CURLE_OK;
  std::exception_ptr failure;  // why we stopped it, when that is an error

  // Hold pauses curl right after the headers; ReadBody sets Buffer and StreamBody sets Stream.
  enum class Mode { Hold, Buffer, Stream } mode = Mode::Hold;
  // Tells resume that curl needs CURLPAUSE_CONT.
  bool paused = false;
  bool stop = false;  // the body callback wants the transfer ended
  // Set by endBody, after which ReadBody and StreamBody return at once.
  bool bodyRead = false;
  std::string buffer;
  // The byte cap in Buffer mode; overLimit records that the body went past it.
  std::size_t limit = 0;
  bool overLimit = false;
  // Points to StreamBody's function only while that call runs.
  const std::function<void(std::string_view)>* sink = nullptr;

  // With a client timeout, ctx ends at the parent's end or the timeout, whichever comes first.
  // prefix uses the redacted URL.
  Transfer(std::shared_ptr<ClientState> c, const Context& parentCtx, const Request& request)
      : client(std::move(c)),
        parent(parentCtx),
        ctx(client->options.timeout.count() > 0
                ? Context::WithTimeout(parentCtx, client->options.timeout)
                : parentCtx),
        method(request.Method()),
        url(request.URL()),
        body(request.Body()),
        prefix(errorOp(request.Method()) + " " + text::Quote(url::Redact(request.URL()))),
        parts(parseRequestURL(request.URL())) {}

  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  // The slot goes back to the pool even when the body was never read.
  ~Transfer() { finish(); }

  [[noreturn]] void fail(std::exception_ptr cause) const { throw Error(prefix, std::move(cause)); }

  // If the caller's context ended, its own error is the cause. Otherwise the client timeout ended
  // ctx, and the text says whether headers or the body were being awaited.
  std::exception_ptr contextFailure(bool reading) const {
    if (auto err = parent.Err()) return std::make_exception_ptr(*err);
    return std::make_exception_ptr(Error(
        reading
            ? "net/http: request canceled (Client.Timeout or context cancellation while reading "
              "body)"
            : "context deadline exceeded (Client.Timeout exceeded while awaiting headers)"));
  }

  // The proxy must be known before the pool key is built, and the slot must exist before the easy
  // handle can be added to its multi handle.
  void begin(const Request& request) {
    if (ctx.Done()) fail(contextFailure(false));
    if (client->options.proxy == ProxyMode::FromEnvironment) {
      try {
        proxy = ProxyFor(url);
      } catch (const Error&) {
        fail(std::current_exception());
      }
    }
    // The key ends in a space when there is no proxy, so direct and proxied connections never
    // share a slot.
    std::string key =
        parts.Scheme + "://" + parts.Host + ":" + effectivePort(parts) + " " + proxy.value_or("");
    slot = client->acquire(key, ctx);
    if (!slot) fail(contextFailure(false));
    // Clears a handshake error left by the slot's previous transfer, so transportCause does not
    // report it.
    slot->handshake.peerError = nullptr;
    start = Clock::now();
    easy.reset(curl_easy_init());
    if (!easy) fail(std::make_exception_ptr(Error("out of memory")));
    configure(request);
    if (curl_multi_add_handle(slot->multi.get(), easy.get()) != CURLM_OK) {
      fail(std::make_exception_ptr(Error("curl: cannot start transfer")));
    }
    attached = true;
    // Registered only after the handle is attached, so ending ctx interrupts the curl_multi_poll
    // in pump.
    wake = ctx.OnDone([multi = slot->multi.get()] { curl_multi_wakeup(multi); });
  }

  // An option curl rejects fails the request instead of letting it run without that option.
  template <typename T>
  void set(CURLoption option, T value) {
    if (curl_easy_setopt(easy.get(), option, value) != CURLE_OK) {
      fail(std::make_exception_ptr(Error("curl: option not supported")));
    }
  }

  void configure(const Request& request) {
    // Redirects are not followed and content is not decoded, so the status and headers reach the
    // caller as the server sent them. NOSIGNAL keeps curl from using signals.
    const ClientOptions& options = client->options;
    set(CURLOPT_URL, url.c_str());
    set(CURLOPT_PATH_AS_IS, 1L);
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    set(CURLOPT_HTTP_CONTENT_DECODING, 0L);
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_ERRORBUFFER, errorBuffer.data());
    set(CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
    set(CURLOPT_HEADERDATA, this);
    set(CURLOPT_WRITEFUNCTION, &Transfer::onBody);
    set(CURLOPT_WRITEDATA, this);
    set(CURLOPT_PREREQFUNCTION, &Transfer::onPrereq);
    set(CURLOPT_PREREQDATA, this);
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    set(CURLOPT_HEADEROPT, static_cast<long>(CURLHEADER_SEPARATE));

    // Told explicitly either way, so curl never reads the proxy variables itself.
    set(CURLOPT_PROXY, proxy ? proxy->c_str() : "");
    set(CURLOPT_NOPROXY, proxy ? "" : "*");

    // A body is sent when one is given, and also for POST, PUT and PATCH even when it is empty;
    // CUSTOMREQUEST then sets the method word itself.
    bool sendsBody = !body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
    if (method == "HEAD") set(CURLOPT_NOBODY, 1L);
    if (sendsBody) {
      set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      set(CURLOPT_POSTFIELDS, body.data());
    } else if (method != "HEAD") {
      set(CURLOPT_HTTPGET, 1L);
    }
    set(CURLOPT_CUSTOMREQUEST, method.c_str());

    // Built by hand so that an append failure frees everything appended so far before throwing.
    curl_slist* list = nullptr;
    auto append = [&](const std::string& line) {
      curl_slist* next = curl_slist_append(list, line.c_str());
      if (!next) {
        curl_slist_free_all(list);
        fail(std::make_exception_ptr(Error("out of memory")));
      }
      list = next;
    };
    // Names are compared ignoring case, so a caller's "accept" counts as supplying Accept and
    // curl's own Accept is left alone.
    auto given = [&](std::string_view name) {
      return std::any_of(request.Headers().begin(), request.Headers().end(), [&](const Header& h) {
        return ascii::EqualsIgnoreCase(h.name, name);
      });
    };
    for (const auto& h : request.Headers()) {
      // Framing headers from the caller are dropped without notice; curl writes its own from the
      // URL and body.
      if (isFramingHeader(h.name)) continue;
      // curl's way of sending a header with an empty value; "Name:" alone would suppress it.
      append(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
    }
    // "Name:" removes a header that curl would add of its own.
    for (std::string_view own : {"Accept", "Expect", "Content-Type", "Proxy-Connection"}) {
      if (!given(own)) append(std::string(own) + ":");
    }
    // headerList owns the list from here on; curl only holds a pointer to it while the transfer
    // runs.
    headerList.reset(list);
    set(CURLOPT_HTTPHEADER, headerList.get());

    const TLSConfig& tls = options.tls;
    // The minimum is OR'd with CURL_SSLVERSION_MAX_DEFAULT, which leaves the upper bound to curl.
    long minVersion =
        tls.minVersion == TLSVersion::TLS13 ? CURL_SSLVERSION_TLSv1_3 : CURL_SSLVERSION_TLSv1_2;
    set(CURLOPT_SSLVERSION, minVersion | static_cast<long>(CURL_SSLVERSION_MAX_DEFAULT));
    set(CURLOPT_SSL_VERIFYPEER, tls.verifyChain ? 1L : 0L);
    set(CURLOPT_SSL_VERIFYHOST, tls.verifyChain ? 2L : 0L);
    // A CA file or directory from the environment applies both to the server and to an https
    // proxy.
    if (client->caFile) {
      set(CURLOPT_CAINFO, client->caFile->c_str());
      set(CURLOPT_PROXY_CAINFO, client->caFile->c_str());
    }
    if (client->caPath) {
      set(CURLOPT_CAPATH, client->caPath->c_str());
      set(CURLOPT_PROXY_CAPATH, client->caPath->c_str());
    }
#ifdef _WIN32
    // On Windows, without SSL_CERT_FILE, curl is told to use the system certificate store.
    if (!client->caFile) {
      set(CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
      set(CURLOPT_PROXY_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
    }
#endif
    // A resumed session skips the certificates, and with them the peer check.
    if (tls.peerCheck) set(CURLOPT_SSL_SESSIONID_CACHE, 0L);
    set(CURLOPT_SSL_CTX_FUNCTION, &Transfer::onSSLContext);
    set(CURLOPT_SSL_CTX_DATA, this);
  }

  // curl calls this when it sets up TLS for a connection. An exception cannot pass through curl's
  // C frames, so it is saved in failure and curl gets an SSL error code instead.
  static CURLcode onSSLContext(CURL*, void* sslCtx, void* userp) {
    auto* t = static_cast<Transfer*>(userp);
    t->handshakeStart = Clock::now();
    try {
      t->client->tls.Configure(sslCtx, t->parts.Host, &t->slot->handshake);
    } catch (...) {
      t->failure = std::current_exception();
      return CURLE_SSL_CERTPROBLEM;
    }
    return CURLE_OK;
  }

  // Called just before the request goes out, which ends the dial and handshake phases in
  // phaseDeadline.
  static int onPrereq(void* userp, char*, char*, int, int) {
    static_cast<Transfer*>(userp)->requestStart = Clock::now();
    return CURL_PREREQFUNC_OK;
  }

  // Each call carries one header line; returning its full length tells curl the line was taken.
  static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* userp) {
    std::size_t n = size * count;
    static_cast<Transfer*>(userp)->headerLine(std::string_view(data, n));
    return n;
  }

  void headerLine(std::string_view line) {
    if (headersDone) return;  // trailers
    std::string_view content = trimOWS(line);
    // A status line starts a new reply, so earlier values are discarded. For "HTTP/1.1 404 Not
    // Found", space is 8, code is "404" and reason is "Not Found".
    if (line.substr(0, 5) == "HTTP/") {
      auto space = line.find(' ');
      status = 0;
      reason.clear();
      headers.clear();
      // A line too short to hold a space and three digits leaves status at 0 and reason empty.
      if (space != std::string_view::npos && line.size() >= space + 4) {
        std::string_view code = line.substr(space + 1, 3);
        if (ascii::IsDigits(code)) {
          status = std::stoi(std::string(code));
        }
        reason = std::string(trimOWS(line.substr(space + 4)));
      }
      return;
    }
    if (content.empty()) {
      // The end of an interim reply's headers (100 Continue and the like) is not the end of ours.
      if (status >= 200) headersDone = true;
      return;
    }
    // A line starting with a space or tab continues the previous header's value and is joined to
    // it with one space.
    if ((line[0] == ' ' || line[0] == '\t') && !headers.empty()) {
      headers.back().value += " ";
      headers.back().value += content;
      return;
    }
    auto colon = line.find(':');
    // Lines without a colon are ignored.
    if (colon == std::string_view::npos) return;
    headers.push_back(
        {std::string(line.substr(0, colon)), std::string(trimOWS(line.substr(colon + 1)))});
  }

  static std::size_t onBody(char* data, std::size_t size, std::size_t count, void* userp) {
    return static_cast<Transfer*>(userp)->bodyChunk(data, size * count);
  }

  // After CURLPAUSE_CONT, curl delivers the paused chunk again, so no bytes are lost.
  std::size_t pauseHere() {
    paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }

  std::size_t bodyChunk(const char* data, std::size_t n) {
    switch (mode) {
      case Mode::Hold:
        // Nothing is read past the headers until the caller says how.
        return pauseHere();
      case Mode::Buffer: {
        // limit is never below buffer.size(). With limit 10 and 8 bytes held, a 5-byte chunk
        // appends 2 bytes, sets overLimit and stops the transfer.
        std::size_t room = limit - buffer.size();
        if (n <= room) {
          buffer.append(data, n);
          return n;
        }
        buffer.append(data, room);
        overLimit = true;
        stop = true;
        return pauseHere();
      }
      case Mode::Stream:
        // A context that ended between chunks is noticed here, before the sink sees any more data.
        if (ctx.Done()) {
          failure = contextFailure(true);
          stop = true;
          return pauseHere();
        }
        try {
          (*sink)(std::string_view(data, n));
        } catch (...) {
          // Rethrown by StreamBody once curl is out of the way.
          failure = std::current_exception();
          stop = true;
          return pauseHere();
        }
        return n;
    }
    return 0;
  }

  // The earliest of the client's phase limits that applies now, with its text.
  std::optional<std::pair<Clock::time_point, std::string>> phaseDeadline() const {
    const ClientOptions& o = client->options;
    // Only one limit applies at a time: dial counts from start until the handshake or request
    // begins, then handshake, then headers. IPv6 hosts are bracketed.
    if (!requestStart && !handshakeStart && o.dialTimeout.count() > 0) {
      std::string host =
          parts.Host.find(':') != std::string::npos ? "[" + parts.Host + "]" : parts.Host;
      return std::pair{start + o.dialTimeout,
                       "dial tcp " + host + ":" + effectivePort(parts) + ": i/o timeout"};
    }
    if (!requestStart && handshakeStart && o.tlsHandshakeTimeout.count() > 0) {
      return std::pair{*handshakeStart + o.tlsHandshakeTimeout,
                       std::string("net/http: TLS handshake timeout")};
    }
    // The header limit ends once headersDone is set; from then on only the context's deadline
    // applies.
    if (requestStart && !headersDone && o.responseHeaderTimeout.count() > 0) {
      return std::pair{*requestStart + o.responseHeaderTimeout,
                       std::string("net/http: timeout awaiting response headers")};
    }
    return std::nullopt;
  }

  // Drains every queued message. A slot's multi handle carries only this transfer, so any DONE
  // message belongs to it.
  void collect() {
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(slot->multi.get(), &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        done = true;
        result = msg->data.result;
      }
    }
  }

  // Ends the transfer early; curl closes a connection whose reply was not read to the end.
  void abort() {
    if (attached) {
      curl_multi_remove_handle(slot->multi.get(), easy.get());
      attached = false;
    }
    done = true;
  }

  // Drives curl until `until` holds, the transfer ends, or something stops it.
  template <typename Pred>
  void pump(Pred until, bool reading) {
    CURLM* multi = slot->multi.get();
    while (!done && !stop && !until()) {
      int running = 0;
      // curl_multi_perform does whatever work is ready without blocking; the waiting happens in
      // curl_multi_poll.
      CURLMcode code = curl_multi_perform(multi, &running);
      if (code != CURLM_OK) {
        failure = std::make_exception_ptr(Error(ascii::ToLower(curl_multi_strerror(code))));
        abort();
        return;
      }
      collect();
      // Checked again because the callbacks run during perform may have ended the transfer or met
      // until.
      if (done || stop || until()) return;
      if (ctx.Done()) {
        failure = contextFailure(reading);
        abort();
        return;
      }
      auto now = Clock::now();
      // Waits at most one second, or less if a phase limit or the context deadline comes sooner; a
      // deadline 250 ms away gives a 250 ms poll.
      auto wakeAt = now + std::chrono::seconds(1);
      if (auto phase = phaseDeadline()) {
        if (now >= phase->first) {
          failure = std::make_exception_ptr(Error(phase->second));
          abort();
          return;
        }
        wakeAt = std::min(wakeAt, phase->first);
      }
      if (auto deadline = ctx.Deadline()) wakeAt = std::min(wakeAt, *deadline);
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(wakeAt - now).count();
      // ceil rounds up so the poll does not wake just before the deadline, and a negative wait
      // becomes 0.
      curl_multi_poll(multi, nullptr, 0, static_cast<int>(std::max<long long>(ms, 0)), nullptr);
    }
  }

  // Picks the most specific cause: a peer-check error from the handshake, then one this code
  // recorded, then common curl results mapped to fixed texts, and otherwise curl's own text in
  // lower case.
  std::exception_ptr transportCause() const {
    if (slot && slot->handshake.peerError) return slot->handshake.peerError;
    if (failure) return failure;
    std::string host =
        parts.Host.find(':') != std::string::npos ? "[" + parts.Host + "]" : parts.Host;
    switch (result) {
      case CURLE_COULDNT_RESOLVE_HOST:
        return std::make_exception_ptr(Error("dial tcp: lookup " + parts.Host + ": no such host"));
      case CURLE_COULDNT_CONNECT: {
        long osErrno = 0;
        curl_easy_getinfo(easy.get(), CURLINFO_OS_ERRNO, &osErrno);
        // Through a proxy, or when there is no OS error code, curl's own text is used instead.
        if (!proxy && osErrno != 0) {
          // errno on POSIX, a Winsock code on Windows: the system's own text either way.
          return std::make_exception_ptr(Error(
              "dial tcp " + host + ":" + effectivePort(parts) +
              ": connect: " + ascii::ToLower(platform::ErrorText(static_cast<int>(osErrno)))));
        }
        break;
      }
      case CURLE_GOT_NOTHING:
        return std::make_exception_ptr(Error("EOF"));
      case CURLE_PARTIAL_FILE:
        return std::make_exception_ptr(Error("unexpected EOF"));
      default:
        break;
    }
    std::string text = errorBuffer[0] != '\0' ? std::string(errorBuffer.data())
                                              : std::string(curl_easy_strerror(result));
    if (proxy) {
      // libcurl names the proxy in some texts; never with its password.
      std::string shown = RedactProxy(*proxy);
      // The search resumes after the inserted text, so a redacted form that still contains the
      // original cannot loop.
      for (auto at = text.find(*proxy); at != std::string::npos;
           at = text.find(*proxy, at + shown.size())) {
        text.replace(at, proxy->size(), shown);
      }
    }
    return std::make_exception_ptr(Error(ascii::ToLower(text)));
  }

  // Gives the connection back; what the reply said stays readable.
  void finish() {
    // Released first, because its callback uses the slot's multi handle, which is about to go back
    // to the pool.
    wake.Release();
    if (attached && slot) {
      curl_multi_remove_handle(slot->multi.get(), easy.get());
      attached = false;
    }
    // The handle and header list are freed before the slot is pooled; status, reason and headers
    // stay in the Transfer.
    easy.reset();
    headerList.reset();
    if (slot) {
      std::string key = slot->key;
      client->release(std::move(slot), key);
    }
  }

  void resume() {
    if (!paused) return;
    paused = false;
    // A pause failure after stop is ignored, because the transfer is ending anyway.
    CURLcode code = curl_easy_pause(easy.get(), CURLPAUSE_CONT);
    if (code != CURLE_OK && !stop) {
      failure = std::make_exception_ptr(Error(ascii::ToLower(curl_easy_strerror(code))));
      abort();
    }
  }

  // After the caller's read: rethrows what ended it, and frees the connection.
  void endBody() {
    bodyRead = true;
    // A body that was not read to the end, or was stopped, is aborted, so per abort's note curl
    // closes that connection.
    if (!done || stop) abort();
    std::exception_ptr error;
    if (failure) {
      error = failure;
    } else if (result != CURLE_OK) {
      error = transportCause();
    }
    // finish runs before the rethrow, so the slot goes back even when the read failed.
    finish();
    if (error) std::rethrow_exception(error);
  }
};

Response::Response(std::unique_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;
Response::~Response() = default;

int Response::Status() const { return transfer_->status; }
const std::string& Response::Reason() const { return transfer_->reason; }
const std::vector<Header>& Response::Headers() const { return transfer_->headers; }

// Returns the first header with this name, ignoring case; later duplicates are never returned.
std::optional<std::string> Response::HeaderValue(std::string_view name) const {
  for (const auto& h : transfer_->headers) {
    if (ascii::EqualsIgnoreCase(h.name, name)) return h.value;
  }
  return std::nullopt;
}

Response::Body Response::ReadBody(std::size_t limit) {
  Transfer& t = *transfer_;
  // A second read returns an empty Body.
  if (t.bodyRead) return {};
  t.mode = Transfer::Mode::Buffer;
  t.limit = limit;
  t.resume();
  // The predicate never holds, so pumping goes on until curl is done, the limit stops it, or
  // something fails.
  t.pump([&] { return false; }, true);
  // Taken before endBody; if endBody rethrows, the caller gets the error and not the partial body.
  Body out{std::move(t.buffer), t.overLimit};
  t.endBody();
  return out;
}

void Response::StreamBody(const std::function<void(std::string_view)>& sink) {
  Transfer& t = *transfer_;
  if (t.bodyRead) return;
  t.mode = Transfer::Mode::Stream;
  // The sink runs on this thread for each chunk; an exception from it stops the transfer and is
  // rethrown by endBody.
  t.sink = &sink;
  t.resume();
  t.pump([&] { return false; }, true);
  // Cleared before endBody, so nothing keeps a pointer to the caller's function.
  t.sink = nullptr;
  t.endBody();
}

Client::Client(ClientOptions options) {
  // Do uses this text as the cause whenever a redirect with a Location arrives.
  if (options.redirectRefusal.empty()) {
    throw std::invalid_argument("net::Client needs its redirect refusal text");
  }
  globalInit();
  state_ = std::make_shared<ClientState>(std::move(options));
  // Read once here; later changes to the variables do not affect this client.
  state_->caFile = nonEmptyEnv("SSL_CERT_FILE");
  state_->caPath = nonEmptyEnv("SSL_CERT_DIR");
}

Client::~Client() = default;

Response Client::Do(const Context& ctx, const Request& request) {
  auto t = std::make_unique<Transfer>(state_, ctx, request);
  // Names and values are checked before any slot is taken, so a bad header never holds a
  // connection.
  for (const auto& h : request.Headers()) {
    if (!isToken(h.name)) {
      t->fail(std::make_exception_ptr(
          Error("net/http: invalid header field name " + text::Quote(h.name))));
    }
    if (!validHeaderValue(h.value)) {
      // The value is never shown: it may be a credential.
      t->fail(std::make_exception_ptr(
          Error("net/http: invalid header field value for " + text::Quote(h.name))));
    }
  }
  t->begin(request);
  // Pumps only until the final headers arrive; the body stays paused in Hold mode until the caller
  // reads it.
  t->pump([&] { return t->headersDone; }, false);
  if (!t->headersDone) {
    t->abort();
    // When curl ended cleanly without any headers, "net/http: no response" becomes the cause.
    if (!t->failure && t->result == CURLE_OK) {
      t->failure = std::make_exception_ptr(Error("net/http: no response"));
    }
    t->fail(t->transportCause());
  }
  // A reply with no reason phrase gets the standard one, so 404 gets "Not Found".
  if (t->reason.empty()) t->reason = StatusText(t->status);
  static constexpr std::array kRedirects = {301, 302, 303, 307, 308};
  // Redirects are never followed. With a non-empty Location, the request fails with that URL in
  // the prefix and the refusal text as cause; without one, the reply is returned as usual.
  if (std::find(kRedirects.begin(), kRedirects.end(), t->status) != kRedirects.end()) {
    Response reply(std::move(t));
    auto location = reply.HeaderValue("Location");
    if (location && !location->empty()) {
      throw Error(errorOp(request.Method()) + " " + text::Quote(*location),
                  std::make_exception_ptr(Error(reply.transfer_->client->options.redirectRefusal)));
    }
    return reply;
  }
  return Response(std::move(t));
}

// Only idle slots are closed; connections held by unread Responses stay until those Responses
// finish.
void Client::CloseIdleConnections() { state_->closeIdle(); }

}  // namespace molv::net
