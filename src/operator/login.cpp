/*
 * Signs an operator in to the management service and saves the result as a named profile. The
 * credential is either a token already in the profile or read from a token file, or, when there is
 * no token file and MOLVEX_TOKEN is unset or empty, a browser session. The browser path uses PKCE:
 * a loopback server waits for a one-time code, which is then exchanged for a session token. Login
 * checks the credential with a GET of "/me" before saving, and unsavedSession revokes a new
 * browser session if the command ends first. callbackSlots is the only state that the loopback
 * server's handler and the waiting command share.
 */
#include "operator/login.h"

#include <openssl/crypto.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>

#include "core/ascii.h"
#include "core/clock.h"
#include "core/encoding.h"
#include "core/error.h"
#include "core/query.h"
#include "crypto/random.h"
#include "crypto/sha256.h"
#include "net/http.h"
#include "net/loopback_server.h"
#include "operator/defaults.h"
#include "operator/patterns.h"
#include "platform/file.h"
#include "platform/process.h"
#include "platform/process_args.h"
#include "platform/stream.h"

namespace molv::op {

namespace {

// readToken refuses a larger credential file outright rather than reading only part of it.
constexpr std::size_t kTokenFileLimit = 16384;
constexpr std::size_t kExchangeReplyLimit = 16384;
constexpr std::size_t kCallbackHeaderLimit = 8192;
// The exchanged token must have exactly this many characters, kSessionTokenPrefix included.
constexpr std::size_t kSessionTokenLength = 46;
constexpr auto kCallbackTimeout = std::chrono::seconds(5);
constexpr auto kShutdownGrace = std::chrono::seconds(1);
// The revocation in ~unsavedSession runs on its own background context with this deadline, so it
// does not depend on the command's context.
constexpr auto kUnsavedRevokeTimeout = std::chrono::seconds(5);

// The body of the 200 reply that accepts the first valid callback.
constexpr std::string_view kCallbackOK =
    "Authorization received. Return to your terminal to check that login completed. You can "
    "close this tab.\n";

// Where the callback server hands its results to the waiting command: one code, one final error.
struct callbackSlots {
  // mu guards code, serverError and serverEnded; browserLogin waits on cv, and offerCode,
  // serverFailed and the context's OnDone hook wake it.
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
  // Only the first end is recorded; any later call leaves the stored error unchanged.
  void serverFailed(std::exception_ptr e) {
    std::lock_guard lock(mu);
    if (serverEnded) return;
    serverEnded = true;
    serverError = std::move(e);
    cv.notify_all();
  }
};

// Accepts only the shape that loginSecret produces: 43 characters that decode as base64url to 32
// bytes. A decoding Error counts as invalid.
bool validCode(const std::string& code) {
  if (code.size() != 43) return false;
  try {
    return encoding::Base64URLDecode(code).size() == 32;
  } catch (const Error&) {
    return false;
  }
}

// CRYPTO_memcmp compares the contents in constant time; only a length mismatch returns early.
bool sameSecret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The whole decision about one request to the loopback server.
net::LoopbackReply judgeCallback(const net::LoopbackRequest& req, std::string_view address,
                                 std::string_view state, callbackSlots& slots) {
  auto reply = [](int status, std::string_view text) {
    return net::LoopbackReply{
        status,
        {{"Cache-Control", "no-store"},
         {"Referrer-Policy", "no-referrer"},
         {"Content-Security-Policy", "default-src 'none'; frame-ancestors 'none'"},
         {"Content-Type", "text/plain; charset=utf-8"}},
        std::string(text)};
  };
  // One reply for every structural failure, so the caller cannot tell which check failed.
  const auto invalid = reply(400, "Invalid CLI callback\n");
  if (req.method != "GET") return invalid;
  // Exactly one Host header is allowed, and it must equal the server's own address, which is also
  // the host in redirectURI.
  if (req.hosts.size() != 1 || req.hosts.front() != address) return invalid;
  std::string_view target = req.target;
  auto mark = target.find('?');
  // The path is compared after unescaping. substr(0, npos) is the whole target, and an escape that
  // cannot be decoded gives nullopt.
  auto path = encoding::PathUnescape(target.substr(0, mark));
  if (!path || *path != "/callback") return invalid;
  // A target without '?' parses as an empty query, which then fails the count checks.
  auto query = encoding::ParseQuery(mark == std::string_view::npos ? std::string_view{}
                                                                   : target.substr(mark + 1));
  // State and code must each appear exactly once, so duplicated parameters are refused.
  if (!query || query->count("state") != 1 || query->count("code") != 1) return invalid;
  // State is checked before the code, so a request without the right state never reaches the
  // slots.
  if (!sameSecret(query->find("state")->second, state)) return invalid;
  const std::string& code = query->find("code")->second;
  if (!validCode(code)) return reply(400, "Invalid CLI code\n");
  // A second valid callback gets 409, and the first code stays the one that is used.
  if (!slots.offerCode(code)) return reply(409, "Callback already received\n");
  return reply(200, kCallbackOK);
}

// The exchange body. The verifier answers the challenge in the sign-in URL, and redirectUri
// repeats the URI that URL carried.
struct exchangeRequest {
  std::string code, codeVerifier, redirectUri;
};
constexpr auto JsonFields(const exchangeRequest*) {
  return json::Fields(json::Member("code", &exchangeRequest::code),
                      json::Member("codeVerifier", &exchangeRequest::codeVerifier),
                      json::Member("redirectUri", &exchangeRequest::redirectUri));
}

// expiresAt is compared with NowMillis, so it is in milliseconds.
struct exchangeReply {
  std::string token;
  std::int64_t expiresAt = 0;
};
constexpr auto JsonFields(const exchangeReply*) {
  return json::Fields(json::Member("token", &exchangeReply::token),
                      json::Member("expiresAt", &exchangeReply::expiresAt));
}

// What sign-in shows of the "/me" reply: its email member as it came, in any letter case.
struct meReply {
  std::optional<json::Value> email;
};
constexpr auto JsonFields(const meReply*) {
  return json::Fields(json::Member("email", &meReply::email));
}

// The JSON form of a token file.
struct tokenDocument {
  std::string token;
};
constexpr auto JsonFields(const tokenDocument*) {
  return json::Fields(json::Member("token", &tokenDocument::token));
}

std::string readToken(const std::string& path) {
  auto read = platform::ReadBounded(path, kTokenFileLimit);
  if (read.OverLimit) throw Error("credential file too large");
  return tokenFromText(read.Data);
}

}  // namespace

// For example, "  {\"token\":\"abc\"}\n" gives "abc" and "abc\n" gives "abc". Text that does not
// decode, or decodes with an empty token, is returned trimmed as it is.
std::string tokenFromText(std::string_view text) {
  std::string token(ascii::TrimSpace(text));
  tokenDocument doc;
  try {
    json::Decode(token, doc);
    if (!doc.token.empty()) return doc.token;
  } catch (const Error&) {
    // Not a JSON token document: the text itself is the token.
  }
  return token;
}

namespace {

// Revokes a new browser session when the command ends before the session was saved.
class unsavedSession {
 public:
  // The profile is copied into profile_, so the revocation uses the session as it was when the
  // guard was made.
  unsavedSession(const Profile& profile, std::ostream& err) : profile_(profile), err_(err) {}
  unsavedSession(const unsavedSession&) = delete;
  unsavedSession& operator=(const unsavedSession&) = delete;
  // A failed revocation is reported on err_. If that write fails too, its Error is dropped, so
  // this destructor lets no Error out.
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
  // Login calls this only after Save returns, so a failing "/me" request or Save still revokes the
  // session.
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

// Release lets the launcher run on without being waited for.
void openBrowser(const std::string& url) {
  // The command need not wait for the launcher.
  platform::Process::Start(browserCommand(url)).Release();
}

// 32 bytes encode to 43 unpadded characters, the length that validCode requires.
std::string loginSecret() { return encoding::Base64URLEncode(crypto::RandomBytes(32)); }

// SHA-256 of the verifier's characters, encoded as unpadded base64url.
std::string codeChallenge(std::string_view verifier) {
  auto digest = crypto::Sha256Sum(verifier);
  return encoding::Base64URLEncode(std::span<const std::uint8_t>(digest));
}

// A 401 or 403 means the session is already gone and counts as success. Any other error
// propagates.
void revokeSession(const Context& ctx, const Profile& profile) {
  try {
    Client{profile}.Request(ctx, "DELETE", "/cli-login/session");
  } catch (const APIError& e) {
    if (e.Status() != 401 && e.Status() != 403) throw;
  }
}

Profile browserLogin(const Context& ctx, std::string_view webOrigin, std::ostream& err,
                     const browserOpener& open, Profile profile) {
  // The verifier and state are drawn separately. Only the verifier's hash and the state leave the
  // process before the exchange.
  const std::string verifier = loginSecret();
  const std::string state = loginSecret();

  callbackSlots slots;
  // The optional lets the handler refer to the server before it exists. The handler reads
  // listening only after Start.
  std::optional<net::LoopbackServer> listening;
  try {
    listening.emplace(
        [&](const net::LoopbackRequest& req) {
          return judgeCallback(req, listening->Address(), state, slots);
        },
        net::LoopbackOptions{kCallbackHeaderLimit, kCallbackTimeout, kShutdownGrace});
  } catch (const Error&) {
    // A failure to bind is rethrown with the listening context added.
    throw Wrap("listen for browser login");
  }
  net::LoopbackServer& server = *listening;
  // Built from the address that was actually bound, which is the same string that judgeCallback
  // compares the Host header with.
  const std::string redirectURI = "http://" + server.Address() + "/callback";
  // A server failure ends the wait below through serverFailed.
  server.Start([&](std::exception_ptr e) { slots.serverFailed(std::move(e)); });

  // Every variable part is query-escaped. Only the S256 challenge goes out, never the verifier.
  const std::string signInURL =
      std::string(webOrigin) +
      "/cli-login?code_challenge=" + encoding::QueryEscape(codeChallenge(verifier)) +
      "&code_challenge_method=S256" + "&redirect_uri=" + encoding::QueryEscape(redirectURI) +
      "&state=" + encoding::QueryEscape(state) + "&team=" + encoding::QueryEscape(profile.Team);
  // The operator is shown the first 8 characters of state to compare in the browser before
  // approving.
  platform::WriteStream(err,
                        "Open this URL in your team's browser profile:\n" + signInURL +
                            "\nMatch this code before approving: " + state.substr(0, 8) + "\n");
  // open is empty when --no-browser was given. A launch failure only prints a note, because the
  // URL has already been printed.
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
    // The hook takes mu before notifying, so the wake-up cannot fall between the waiter checking
    // its predicate and starting to wait.
    auto wake = ctx.OnDone([&] {
      std::lock_guard lock(slots.mu);
      slots.cv.notify_all();
    });
    std::unique_lock lock(slots.mu);
    slots.cv.wait(lock, [&] { return ctx.Done() || slots.serverEnded || slots.code; });
    // A code that has arrived wins, even if the context or the server has also ended.
    if (!slots.code) {
      if (slots.serverEnded) throw Error("browser login callback failed", slots.serverError);
      throw Error("browser login cancelled or timed out", std::make_exception_ptr(*ctx.Err()));
    }
    code = *slots.code;
  }
  // The server is shut down only after the code has been taken.
  server.Shutdown();

  // Redirects are refused with a message that points to the API origin, and the exchange has a
  // 30-second timeout.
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
  // Only 201 is accepted. A reply body over kExchangeReplyLimit is refused even with that status.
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
  // The profile changes only after the token's length, prefix and future expiry have all been
  // checked.
  if (reply.token.size() != kSessionTokenLength || !reply.token.starts_with(kSessionTokenPrefix) ||
      reply.expiresAt <= NowMillis()) {
    throw Error("invalid browser login response");
  }
  profile.Token = reply.token;
  profile.ExpiresAt = reply.expiresAt;
  // Session marks the token as a browser session, which Login guards and logout revokes.
  profile.Session = true;
  return profile;
}

json::Value Login(LoginRun run) {
  Profile& profile = run.profile;
  // The team must be a valid resource ID; an empty team fails this check too.
  if (!resourceIDPattern().Match(profile.Team)) throw Error("--team is required");
  // The profile name falls back from --profile to the saved current profile, then to "default".
  std::string name = run.profileName;
  if (name.empty()) name = run.saved.Current;
  if (name.empty()) name = "default";
  if (!resourceIDPattern().Match(name)) throw Error("invalid profile name");

  auto [api, web] = loginOrigins(profile.URL, run.webURL);
  profile.URL = api;
  // Browser session state from the incoming profile is cleared, so a token login never inherits
  // it.
  profile.Session = false;
  profile.ExpiresAt = 0;

  if (!run.tokenFile.empty()) profile.Token = readToken(run.tokenFile);
  auto envToken = platform::Getenv("MOLVEX_TOKEN");
  // The browser is used only when there is no token file and no non-empty MOLVEX_TOKEN.
  if (run.tokenFile.empty() && (!envToken || envToken->empty())) {
    profile = browserLogin(
        run.ctx, web, run.err, run.noBrowser ? browserOpener{} : openBrowser, std::move(profile));
  } else if (profile.Token.empty()) {
    throw Error("credential file is empty");
  }

  // Only browser sessions are revoked on failure; a supplied token is left alone.
  std::optional<unsavedSession> unsaved;
  if (profile.Session) unsaved.emplace(profile, run.err);

  // A reply that is neither an object nor null fails to decode into the record.
  meReply me;
  // The credential is checked before anything is saved. If this throws, unsaved revokes a new
  // session.
  Client{profile}.Request(run.ctx, "GET", "/me", nullptr, &me);

  // The old entry is copied before it is overwritten, so it can be revoked afterwards.
  Profile previous;
  if (auto it = run.saved.Profiles.find(name); it != run.saved.Profiles.end()) {
    previous = it->second;
  }
  run.saved.Profiles[name] = profile;
  // The file is written with version 1 and this profile as the current one.
  Save(run.configPath, 1, name, run.saved.Profiles);
  if (unsaved) unsaved->Saved();

  // A previous session whose token differs is revoked. Failure only warns, because the new sign-in
  // is already saved.
  if (previous.Session && previous.Token != profile.Token) {
    try {
      revokeSession(run.ctx, previous);
    } catch (const Error&) {
      platform::WriteStream(
          run.err,
          "Signed in. Could not revoke the previous CLI session; revoke it in API credentials.\n");
    }
  }

  // signedInAs is null when "/me" had no email member.
  return json::Object{{"expiresAt", profile.ExpiresAt},
                      {"profile", name},
                      {"project", profile.Project},
                      {"signedInAs", me.email.value_or(json::Value(nullptr))},
                      {"team", profile.Team},
                      {"url", profile.URL}};
}

}  // namespace molv::op
