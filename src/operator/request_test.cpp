/*
 * Checks what Client::Request puts on the wire and what it refuses before connecting. A single
 * local TestServer records each raw request, and parse splits it into a request line, sorted
 * header lines and a body for comparison. The target is always /v1/organizations/TEAM followed by
 * the path exactly as given. The refusal cases walk through the checks in order: origin, HTTPS,
 * team and token, path, then body size, followed by what the HTTP layer rejects. The tests also
 * pin the 48 KiB body limit, and show that the checks run before the body is encoded.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "net/http.h"
#include "operator/client.h"
#include "testing/http_server.h"
#include "testing/testing.h"

#include "operator/testing/request.h"

// What Client::Request sends, and what it refuses before sending.
namespace molv::op {
namespace {

using namespace requesttest;  // NOLINT(google-build-using-namespace)

// The path is appended to /v1/organizations/TEAM with no escaping or normalising. Headers are
// exactly Authorization and Host, plus Content-Type and Content-Length when there is a body. The
// team row of 48 characters ("z" plus 47 nines) is accepted; the refusal test rejects 49.
TEST(RequestTest, SendsTheTeamScopedRequestAsBuilt) {
  struct Case {
    std::string method;
    std::string path;
    std::optional<Device> in;
    std::string target;
    std::string body;
    std::string team = "acme";
    bool viaLocalhost = false;
  };
  // The quotes in the name have to come out escaped in the encoded body.
  const Device device{"edge \"1\"", 3, {"a", "b"}, true};
  const std::string deviceJSON =
      R"({"name":"edge \"1\"","count":3,"tags":["a","b"],"active":true})";
  const Case cases[] = {
      {"GET", "", std::nullopt, "/v1/organizations/acme", ""},
      {"GET", "/", std::nullopt, "/v1/organizations/acme/", ""},
      {"GET", "/fleets/lab/devices", std::nullopt, "/v1/organizations/acme/fleets/lab/devices", ""},
      // Neither the query nor the path is escaped or normalised.
      {"GET",
       "/devices?state=online&q=a%2Fb+c&",
       std::nullopt,
       "/v1/organizations/acme/devices?state=online&q=a%2Fb+c&",
       ""},
      {"GET", "/a/../b/./c;x%zz?", std::nullopt, "/v1/organizations/acme/a/../b/./c;x%zz?", ""},
      {"POST", "/fleets", device, "/v1/organizations/acme/fleets", deviceJSON},
      {"PUT",
       "/fleets/lab",
       Device{},
       "/v1/organizations/acme/fleets/lab",
       R"({"name":"","count":0,"tags":[],"active":false})"},
      {"POST", "/tokens/t1/revoke", std::nullopt, "/v1/organizations/acme/tokens/t1/revoke", ""},
      // The method goes out as given.
      {"delete", "/tokens/t1", std::nullopt, "/v1/organizations/acme/tokens/t1", ""},
      {"GET",
       "",
       std::nullopt,
       "/v1/organizations/z" + std::string(47, '9'),
       "",
       "z" + std::string(47, '9')},
      {"GET", "/fleets", std::nullopt, "/v1/organizations/acme/fleets", "", "acme", true},
  };
  // One server serves every row, so its request list grows by one each time and n tracks the
  // count.
  TestServer server(okWith("{}"));
  std::size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + (c.viaLocalhost ? " via localhost" : ""));
    // The Host header follows the authority as written in the origin, whether localhost or
    // 127.0.0.1.
    std::string authority =
        (c.viaLocalhost ? "localhost:" : "127.0.0.1:") + std::to_string(server.Port());
    Client client = clientFor("http://" + authority);
    client.profile.Team = c.team;
    json::Value out;
    client.Request(Context::Background(), c.method, c.path, c.in ? &*c.in : nullptr, &out);
    // The server's "{}" decodes into an empty object.
    EXPECT_EQ(out, json::Value(json::Object{}));

    auto requests = server.Requests();
    ASSERT_EQ(requests.size(), ++n);
    // parse sorts the header lines, so the expected list below is sorted too.
    Sent sent = parse(requests.back().raw);
    EXPECT_EQ(sent.requestLine, c.method + " " + c.target + " HTTP/1.1");
    std::vector<std::string> headers = {"Authorization: Bearer " + kToken, "Host: " + authority};
    if (c.in) headers.push_back("Content-Type: application/json");
    // POST and PUT always carry a length; other methods only with a body.
    if (c.in || c.method == "POST") {
      headers.push_back("Content-Length: " + std::to_string(c.body.size()));
    }
    std::sort(headers.begin(), headers.end());
    EXPECT_EQ(sent.headers, headers);
    EXPECT_EQ(sent.body, c.body);
  }
}

TEST(RequestTest, RefusesBeforeAnythingIsSent) {
  struct Case {
    std::string name;
    std::string url;  // ORIGIN: the server's origin; ORIGINHOST: its host:port
    std::string team;
    std::string token;
    std::string path;
    std::string error;
    std::string method = "GET";
    std::optional<Padded> in = std::nullopt;
  };
  const std::string kOrigin = "invalid management origin";
  const std::string kHTTPS = "management requires HTTPS except on loopback";
  const std::string kLogin = "team and credential required; use molv login";
  const std::string kPath = "invalid management path";
  // The three "before" rows break two checks at once, to fix which check runs first.
  const Case cases[] = {
      {"trailing slash", "ORIGIN/", "acme", kToken, "/x", kOrigin},
      {"origin with a path", "ORIGIN/v1", "acme", kToken, "/x", kOrigin},
      {"origin with a query", "ORIGIN?a=b", "acme", kToken, "/x", kOrigin},
      {"origin with a fragment", "ORIGIN#top", "acme", kToken, "/x", kOrigin},
      {"origin with user information", "http://u:p@ORIGINHOST", "acme", kToken, "/x", kOrigin},
      {"empty origin", "", "acme", kToken, "/x", kOrigin},
      {"no host", "http://", "acme", kToken, "/x", kOrigin},
      {"invalid escape in the host", "https://%zz", "acme", kToken, "/x", kOrigin},
      {"escape cut short in the host", "https://a%2", "acme", kToken, "/x", kOrigin},
      {"unclosed IPv6 literal", "http://[::1", "acme", kToken, "/x", kOrigin},
      {"port out of range", "http://127.0.0.1:99999", "acme", kToken, "/x", kOrigin},
      {"space in the host", "https://molvex .example", "acme", kToken, "/x", kOrigin},
      {"plain HTTP off loopback", "http://molvex.example", "acme", kToken, "/x", kHTTPS},
      {"plain HTTP to another loopback address",
       "http://127.0.0.2:1",
       "acme",
       kToken,
       "/x",
       kHTTPS},
      {"another scheme", "ftp://ORIGINHOST", "acme", kToken, "/x", kHTTPS},
      {"no team", "ORIGIN", "", kToken, "/x", kLogin},
      {"upper-case team", "ORIGIN", "Acme", kToken, "/x", kLogin},
      {"team starting with a digit", "ORIGIN", "9lives", kToken, "/x", kLogin},
      {"team with a slash", "ORIGIN", "acme/other", kToken, "/x", kLogin},
      {"team of 49 characters", "ORIGIN", "a" + std::string(48, 'b'), kToken, "/x", kLogin},
      {"no token", "ORIGIN", "acme", "", "/x", kLogin},
      {"path without a leading slash", "ORIGIN", "acme", kToken, "fleets", kPath},
      {"query without a leading slash", "ORIGIN", "acme", kToken, "?x=1", kPath},
      {"fragment", "ORIGIN", "acme", kToken, "/fleets#top", kPath},
      {"bare fragment", "ORIGIN", "acme", kToken, "#", kPath},
      {"carriage return", "ORIGIN", "acme", kToken, "/a\rb", kPath},
      {"line feed", "ORIGIN", "acme", kToken, "/a\nb", kPath},
      {"header injection", "ORIGIN", "acme", kToken, "/a HTTP/1.1\r\nX-Injected: 1", kPath},
      {"body one byte over 48 KiB",
       "ORIGIN",
       "acme",
       kToken,
       "/x",
       "request exceeds 48 KiB",
       "POST",
       paddedTo(49153)},
      // The first failure wins.
      {"bad origin before no team", "ORIGIN/", "", "", "x", kOrigin},
      {"no token before a bad path", "ORIGIN", "acme", "", "x", kLogin},
      {"bad path before a large body",
       "ORIGIN",
       "acme",
       kToken,
       "x",
       kPath,
       "POST",
       paddedTo(49153)},
      // The HTTP layer refuses these while building or before sending.
      {"token with a line break",
       "ORIGIN",
       "acme",
       kToken + "\r\nX-Injected: 1",
       "/x",
       "Get \"ORIGIN/v1/organizations/acme/x\": "
       "net/http: invalid header field value for \"Authorization\""},
      {"token with a line feed",
       "ORIGIN",
       "acme",
       kToken + "\n",
       "/x",
       "Get \"ORIGIN/v1/organizations/acme/x\": "
       "net/http: invalid header field value for \"Authorization\""},
      {"method that is not a token",
       "ORIGIN",
       "acme",
       kToken,
       "/x",
       "net/http: invalid method \"BAD METHOD\"",
       "BAD METHOD"},
  };
  TestServer server(okWith("{}"));
  // Replaces ORIGINHOST before ORIGIN, since ORIGIN is a prefix of ORIGINHOST: doing it the other
  // way would leave a stray "HOST" behind. Advancing past each replacement keeps it from being
  // scanned again.
  auto fill = [&](std::string text) {
    const std::string host = "127.0.0.1:" + std::to_string(server.Port());
    for (auto [word, with] :
         {std::pair<std::string, std::string>{"ORIGINHOST", host}, {"ORIGIN", server.Origin()}}) {
      for (auto at = text.find(word); at != std::string::npos; at = text.find(word, at)) {
        text.replace(at, word.size(), with);
        at += with.size();
      }
    }
    return text;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built directly rather than through clientFor, so each row can set its own origin, team and
    // token.
    Client client{Profile{fill(c.url), c.team, "", c.token}};
    std::string error = ErrorOf(
        [&] { client.Request(Context::Background(), c.method, c.path, c.in ? &*c.in : nullptr); });
    EXPECT_EQ(error, fill(c.error));
    // This holds even for the tokens with injected line breaks, which the HTTP layer refuses.
    EXPECT_EQ(error.find(kToken), std::string::npos);
  }
  // No row reaches the server, including those that the HTTP layer turns away.
  EXPECT_EQ(server.Connections(), 0);
}

// paddedTo(49152) wraps 49144 x's in the 8 bytes of {"d":""}, which encodes to exactly 49152 bytes
// (48 KiB). That body is sent byte for byte with its Content-Length. One byte more is refused.
TEST(RequestTest, RequestBodyIsBoundedAt48KiB) {
  TestServer server(okWith(""));
  Client client = clientFor(server.Origin());
  const Padded atLimit = paddedTo(49152);
  ASSERT_EQ(json::Encode(atLimit).size(), 49152u);
  client.Request(Context::Background(), "POST", "/images", &atLimit);
  ASSERT_TRUE(server.WaitForRequests(1));
  Sent sent = parse(server.Requests()[0].raw);
  EXPECT_EQ(sent.body.size(), 49152u);
  EXPECT_TRUE(sent.body == json::Encode(atLimit));
  EXPECT_NE(std::find(sent.headers.begin(), sent.headers.end(), "Content-Length: 49152"),
            sent.headers.end());

  const Padded over = paddedTo(49153);
  ASSERT_EQ(json::Encode(over).size(), 49153u);
  EXPECT_EQ(ErrorOf([&] { client.Request(Context::Background(), "POST", "/images", &over); }),
            "request exceeds 48 KiB");
  // The oversized call never reaches the server, and the earlier call made the only connection.
  EXPECT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Connections(), 1);
}

// NaN has no JSON form, yet the error is the HTTPS refusal, so the origin checks run before the
// body is encoded.
TEST(RequestTest, ChecksComeBeforeTheBodyIsEncoded) {
  const double unencodable = std::numeric_limits<double>::quiet_NaN();
  Client client{Profile{"http://molvex.example", "acme", "", "t"}};
  try {
    client.Request(Context::Background(), "POST", "/x", &unencodable);
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "management requires HTTPS except on loopback");
  }
  // The forms without a body compile and check the same way.
  EXPECT_THROW(client.Request(Context::Background(), "GET", "/x"), Error);
  json::Value out;
  EXPECT_THROW(client.Request(Context::Background(), "GET", "/x", nullptr, &out), Error);
}

}  // namespace
}  // namespace molv::op
