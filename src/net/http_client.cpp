/*
 * Validates requests and sets up the client. Request checks its method and URL when it is built,
 * but header names and values are checked only later, through headerFault, which returns the first
 * fault as an exception pointer instead of throwing it. errorOp builds the method prefix of every
 * error text. The Client constructor requires the redirect refusal text, runs curl's process-wide
 * initialisation once, and stores the CA overrides from the environment in the shared state.
 */
#include "net/http.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "core/ascii.h"
#include "core/error.h"
#include "core/text.h"
#include "net/internal/header_check.h"
#include "net/internal/http_client.h"
#include "net/url.h"
#include "platform/process_args.h"

namespace molv::net {

namespace {

// curl_global_init must run before other curl calls, and more than one client may be built at
// once; call_once runs it a single time for the whole process.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The c != 0 test is needed because strchr also matches the terminating NUL, which would otherwise
// make a zero byte count as a token character.
bool isTokenChar(unsigned char c) {
  return ascii::IsAlnum(static_cast<char>(c)) ||
         (c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

// A variable that is set but empty counts as unset, so SSL_CERT_FILE= does not replace the trust
// store with nothing.
std::optional<std::string> nonEmptyEnv(std::string_view name) {
  auto value = platform::Getenv(name);
  if (value && value->empty()) return std::nullopt;
  return value;
}

}  // namespace

bool isToken(std::string_view s) {
  return !s.empty() &&
         std::all_of(s.begin(), s.end(), [](unsigned char c) { return isTokenChar(c); });
}

std::exception_ptr headerFault(const Header& header) {
  if (!isToken(header.name)) {
    return std::make_exception_ptr(
        Error("net/http: invalid header field name " + text::Quote(header.name)));
  }
  const auto& v = header.value;
  if (std::any_of(v.begin(), v.end(), [](unsigned char c) {
        // Tab is the one control character allowed. CR or LF would let a value start a new header
        // line, and DEL (0x7f) is refused as well.
        return (c < 0x20 && c != '\t') || c == 0x7f;
      })) {
    return std::make_exception_ptr(
        Error("net/http: invalid header field value for " + text::Quote(header.name)));
  }
  return nullptr;
}

// Keeps the first character as given and lowers the rest: "POST" gives "Post", while "delete"
// stays "delete".
std::string errorOp(std::string_view method) {
  if (method.empty()) return "Get";
  return std::string(method.substr(0, 1)) + ascii::ToLower(method.substr(1));
}

// An empty method becomes "GET" before the token check, so an empty method never fails that check.
Request::Request(std::string method, std::string url, std::string body)
    : method_(method.empty() ? "GET" : std::move(method)),
      url_(std::move(url)),
      body_(std::move(body)) {
  if (!isToken(method_)) throw Error("net/http: invalid method " + text::Quote(method_));
  parseRequestURL(url_);
}

void Request::AddHeader(std::string name, std::string value) {
  headers_.push_back({std::move(name), std::move(value)});
}

Client::Client(ClientOptions options) {
  // Checked before any shared state is made, so a client without this text is never built.
  if (options.redirectRefusal.empty()) {
    throw std::invalid_argument("net::Client needs its redirect refusal text");
  }
  globalInit();
  state_ = std::make_shared<ClientState>(std::move(options));
  state_->caFile = nonEmptyEnv("SSL_CERT_FILE");
  state_->caPath = nonEmptyEnv("SSL_CERT_DIR");
}

Client::~Client() = default;

void Client::CloseIdleConnections() { state_->closeIdle(); }

}  // namespace molv::net
