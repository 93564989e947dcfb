#include "net/http.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "core/ascii.h"
#include "core/error.h"
#include "core/text.h"
#include "net/internal/header_check.h"
#include "net/internal/http_client.h"
#include "net/internal/reply_head.h"
#include "net/proxy.h"
#include "net/tls.h"
#include "net/url.h"
#include "platform/os_error.h"

namespace molv::net {

namespace {

constexpr long kReceiveBufferBytes = 512L << 10;

// The header lines the request's framing owns; a caller's copy would contradict the body.
bool isFramingHeader(std::string_view name) {
  for (std::string_view framing : {"Host", "Content-Length", "Transfer-Encoding", "Trailer"}) {
    if (ascii::EqualsIgnoreCase(name, framing)) return true;
  }
  return false;
}

}  // namespace

// One request in flight, from sending until its body is read or dropped.
struct Transfer {
  std::shared_ptr<ClientState> client;
  Context parent;
  Context ctx;  // parent, bounded by the client's own time limit when it has one
  std::string method;
  std::string url;
  std::string body;
  std::string prefix;  // `Method "URL"` for errors
  url::URL parts;
  std::optional<std::string> proxy;

  std::unique_ptr<Slot> slot;
  std::unique_ptr<CURL, EasyDeleter> easy;
  std::unique_ptr<curl_slist, ListDeleter> headerList;
  bool attached = false;
  Context::Registration wake;
  std::array<char, CURL_ERROR_SIZE> errorBuffer{};

  Clock::time_point start;
  std::optional<Clock::time_point> handshakeStart;
  std::optional<Clock::time_point> requestStart;

  ReplyHead head;

  bool done = false;  // curl finished, or we stopped it
  CURLcode result = CURLE_OK;
  std::exception_ptr failure;  // why we stopped it, when that is an error

  enum class Mode { Hold, Buffer, Stream } mode = Mode::Hold;
  bool paused = false;
  bool stop = false;  // the body callback wants the transfer ended
  bool bodyRead = false;
  std::string buffer;
  std::size_t limit = 0;
  bool overLimit = false;
  const std::function<void(std::string_view)>* sink = nullptr;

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
  ~Transfer() { finish(); }

  [[noreturn]] void fail(std::exception_ptr cause) const { throw Error(prefix, std::move(cause)); }

  std::exception_ptr contextFailure(bool reading) const {
    if (auto err = parent.Err()) return std::make_exception_ptr(*err);
    return std::make_exception_ptr(Error(
        reading
            ? "net/http: request canceled (Client.Timeout or context cancellation while reading "
              "body)"
            : "context deadline exceeded (Client.Timeout exceeded while awaiting headers)"));
  }

  void begin(const Request& request) {
    if (ctx.Done()) fail(contextFailure(false));
    if (client->options.proxy == ProxyMode::FromEnvironment) {
      try {
        proxy = ProxyFor(url);
      } catch (const Error&) {
        fail(std::current_exception());
      }
    }
    std::string key =
        parts.Scheme + "://" + parts.Host + ":" + effectivePort(parts) + " " + proxy.value_or("");
    slot = client->acquire(key, ctx);
    if (!slot) fail(contextFailure(false));
    slot->handshake.peerError = nullptr;
    start = Clock::now();
    easy.reset(curl_easy_init());
    if (!easy) fail(std::make_exception_ptr(Error("out of memory")));
    configure(request);
    if (curl_multi_add_handle(slot->multi.get(), easy.get()) != CURLM_OK) {
      fail(std::make_exception_ptr(Error("curl: cannot start transfer")));
    }
    attached = true;
    wake = ctx.OnDone([multi = slot->multi.get()] { curl_multi_wakeup(multi); });
  }

  template <typename T>
  void set(CURLoption option, T value) {
    if (curl_easy_setopt(easy.get(), option, value) != CURLE_OK) {
      fail(std::make_exception_ptr(Error("curl: option not supported")));
    }
  }

  void configure(const Request& request) {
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
    // Large reads keep the cost per system call and per chunk out of the way of long bodies.
    set(CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
    set(CURLOPT_PREREQFUNCTION, &Transfer::onPrereq);
    set(CURLOPT_PREREQDATA, this);
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    set(CURLOPT_HEADEROPT, static_cast<long>(CURLHEADER_SEPARATE));

    // Told explicitly either way, so curl never reads the proxy variables itself.
    set(CURLOPT_PROXY, proxy ? proxy->c_str() : "");
    set(CURLOPT_NOPROXY, proxy ? "" : "*");

    bool sendsBody = !body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
    if (method == "HEAD") set(CURLOPT_NOBODY, 1L);
    if (sendsBody) {
      set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      set(CURLOPT_POSTFIELDS, body.data());
    } else if (method != "HEAD") {
      set(CURLOPT_HTTPGET, 1L);
    }
    set(CURLOPT_CUSTOMREQUEST, method.c_str());

    curl_slist* list = nullptr;
    auto append = [&](const std::string& line) {
      curl_slist* next = curl_slist_append(list, line.c_str());
      if (!next) {
        curl_slist_free_all(list);
        fail(std::make_exception_ptr(Error("out of memory")));
      }
      list = next;
    };
    auto given = [&](std::string_view name) {
      return std::any_of(request.Headers().begin(), request.Headers().end(), [&](const Header& h) {
        return ascii::EqualsIgnoreCase(h.name, name);
      });
    };
    for (const auto& h : request.Headers()) {
      if (isFramingHeader(h.name)) continue;
      // curl's way of sending a header with an empty value; "Name:" alone would suppress it.
      append(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
    }
    // "Name:" removes a header that curl would add of its own.
    for (std::string_view own : {"Accept", "Expect", "Content-Type", "Proxy-Connection"}) {
      if (!given(own)) append(std::string(own) + ":");
    }
    headerList.reset(list);
    set(CURLOPT_HTTPHEADER, headerList.get());

    const TLSConfig& tls = options.tls;
    long minVersion =
        tls.minVersion == TLSVersion::TLS13 ? CURL_SSLVERSION_TLSv1_3 : CURL_SSLVERSION_TLSv1_2;
    set(CURLOPT_SSLVERSION, minVersion | static_cast<long>(CURL_SSLVERSION_MAX_DEFAULT));
    set(CURLOPT_SSL_VERIFYPEER, tls.verifyChain ? 1L : 0L);
    set(CURLOPT_SSL_VERIFYHOST, tls.verifyChain ? 2L : 0L);
    if (client->caFile) {
      set(CURLOPT_CAINFO, client->caFile->c_str());
      set(CURLOPT_PROXY_CAINFO, client->caFile->c_str());
    }
    if (client->caPath) {
      set(CURLOPT_CAPATH, client->caPath->c_str());
      set(CURLOPT_PROXY_CAPATH, client->caPath->c_str());
    }
#ifdef _WIN32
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

  static int onPrereq(void* userp, char*, char*, int, int) {
    static_cast<Transfer*>(userp)->requestStart = Clock::now();
    return CURL_PREREQFUNC_OK;
  }

  static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* userp) {
    std::size_t n = size * count;
    static_cast<Transfer*>(userp)->head.addLine(std::string_view(data, n));
    return n;
  }

  static std::size_t onBody(char* data, std::size_t size, std::size_t count, void* userp) {
    return static_cast<Transfer*>(userp)->bodyChunk(data, size * count);
  }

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
    if (requestStart && !head.done && o.responseHeaderTimeout.count() > 0) {
      return std::pair{*requestStart + o.responseHeaderTimeout,
                       std::string("net/http: timeout awaiting response headers")};
    }
    return std::nullopt;
  }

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
      CURLMcode code = curl_multi_perform(multi, &running);
      if (code != CURLM_OK) {
        failure = std::make_exception_ptr(Error(ascii::ToLower(curl_multi_strerror(code))));
        abort();
        return;
      }
      collect();
      if (done || stop || until()) return;
      if (ctx.Done()) {
        failure = contextFailure(reading);
        abort();
        return;
      }
      auto now = Clock::now();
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
      curl_multi_poll(multi, nullptr, 0, static_cast<int>(std::max<long long>(ms, 0)), nullptr);
    }
  }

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
      for (auto at = text.find(*proxy); at != std::string::npos;
           at = text.find(*proxy, at + shown.size())) {
        text.replace(at, proxy->size(), shown);
      }
    }
    return std::make_exception_ptr(Error(ascii::ToLower(text)));
  }

  // Gives the connection back; what the reply said stays readable.
  void finish() {
    wake.Release();
    if (attached && slot) {
      curl_multi_remove_handle(slot->multi.get(), easy.get());
      attached = false;
    }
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
    CURLcode code = curl_easy_pause(easy.get(), CURLPAUSE_CONT);
    if (code != CURLE_OK && !stop) {
      failure = std::make_exception_ptr(Error(ascii::ToLower(curl_easy_strerror(code))));
      abort();
    }
  }

  // After the caller's read: rethrows what ended it, and frees the connection.
  void endBody() {
    bodyRead = true;
    if (!done || stop) abort();
    std::exception_ptr error;
    if (failure) {
      error = failure;
    } else if (result != CURLE_OK) {
      error = transportCause();
    }
    finish();
    if (error) std::rethrow_exception(error);
  }
};

Response::Response(std::unique_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;
Response::~Response() = default;

int Response::Status() const { return transfer_->head.status; }
const std::string& Response::Reason() const { return transfer_->head.reason; }
const std::vector<Header>& Response::Headers() const { return transfer_->head.headers; }

std::optional<std::string> Response::HeaderValue(std::string_view name) const {
  for (const auto& h : transfer_->head.headers) {
    if (ascii::EqualsIgnoreCase(h.name, name)) return h.value;
  }
  return std::nullopt;
}

Response::Body Response::ReadBody(std::size_t limit) {
  Transfer& t = *transfer_;
  if (t.bodyRead) return {};
  t.mode = Transfer::Mode::Buffer;
  t.limit = limit;
  t.resume();
  t.pump([&] { return false; }, true);
  Body out{std::move(t.buffer), t.overLimit};
  t.endBody();
  return out;
}

void Response::StreamBody(const std::function<void(std::string_view)>& sink) {
  Transfer& t = *transfer_;
  if (t.bodyRead) return;
  t.mode = Transfer::Mode::Stream;
  t.sink = &sink;
  t.resume();
  t.pump([&] { return false; }, true);
  t.sink = nullptr;
  t.endBody();
}

Response Client::Do(const Context& ctx, const Request& request) {
  auto t = std::make_unique<Transfer>(state_, ctx, request);
  for (const auto& h : request.Headers()) {
    if (auto fault = headerFault(h)) t->fail(fault);
  }
  t->begin(request);
  t->pump([&] { return t->head.done; }, false);
  if (!t->head.done) {
    t->abort();
    if (!t->failure && t->result == CURLE_OK) {
      t->failure = std::make_exception_ptr(Error("net/http: no response"));
    }
    t->fail(t->transportCause());
  }
  if (t->head.reason.empty()) t->head.reason = StatusText(t->head.status);
  static constexpr std::array kRedirects = {301, 302, 303, 307, 308};
  if (std::find(kRedirects.begin(), kRedirects.end(), t->head.status) != kRedirects.end()) {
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

}  // namespace molv::net
