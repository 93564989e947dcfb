#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "net/http.h"
#include "net/test_server.h"
#include "operator/client.h"

namespace molv::op {
namespace {

using net::testing::errorOf;
using net::testing::Reply;
using net::testing::TestServer;

const std::string kToken = "s3cret-token";

struct Device {
  std::string name;
  int count = 0;
  std::vector<std::string> tags;
  bool active = false;
  bool operator==(const Device&) const = default;
};

constexpr auto JsonFields(const Device*) {
  return json::Fields(json::Member("name", &Device::name), json::Member("count", &Device::count),
                      json::Member("tags", &Device::tags), json::Member("active", &Device::active));
}

// A record whose compact form is exactly size bytes: {"d":"xxx…"}.
struct Padded {
  std::string d;
};

constexpr auto JsonFields(const Padded*) { return json::Fields(json::Member("d", &Padded::d)); }

// No request body, as a pointer of a type that has a JSON form.
constexpr const json::Value* kNoBody = nullptr;

Padded paddedTo(std::size_t size) { return Padded{std::string(size - 8, 'x')}; }

TestServer::Handler replyWith(std::string bytes) {
  return [bytes = std::move(bytes)](const std::string&) { return Reply{bytes}; };
}

TestServer::Handler okWith(const std::string& body) {
  return replyWith(TestServer::Response(200, "OK", {}, body));
}

Client clientFor(std::string origin) {
  return Client{Profile{std::move(origin), "acme", "", kToken}};
}


// The request as the server saw it: request line, header lines in sorted order, body.
struct Sent {
  std::string requestLine;
  std::vector<std::string> headers;
  std::string body;
};

Sent parse(const std::string& raw) {
  Sent sent;
  std::size_t end = raw.find("\r\n\r\n");
  std::string head = raw.substr(0, end + 2);
  sent.body = raw.substr(end + 4);
  std::size_t at = head.find("\r\n");
  sent.requestLine = head.substr(0, at);
  for (at += 2; at < head.size();) {
    std::size_t next = head.find("\r\n", at);
    sent.headers.push_back(head.substr(at, next - at));
    at = next + 2;
  }
  std::sort(sent.headers.begin(), sent.headers.end());
  return sent;
}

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
  const Device device{"edge \"1\"", 3, {"a", "b"}, true};
  const std::string deviceJSON =
      R"({"name":"edge \"1\"","count":3,"tags":["a","b"],"active":true})";
  const Case cases[] = {
      {"GET", "", std::nullopt, "/v1/organizations/acme", ""},
      {"GET", "/", std::nullopt, "/v1/organizations/acme/", ""},
      {"GET", "/fleets/lab/devices", std::nullopt, "/v1/organizations/acme/fleets/lab/devices", ""},
      // Neither the query nor the path is escaped or normalised.
      {"GET", "/devices?state=online&q=a%2Fb+c&", std::nullopt,
       "/v1/organizations/acme/devices?state=online&q=a%2Fb+c&", ""},
      {"GET", "/a/../b/./c;x%zz?", std::nullopt, "/v1/organizations/acme/a/../b/./c;x%zz?", ""},
      {"POST", "/fleets", device, "/v1/organizations/acme/fleets", deviceJSON},
      {"PUT", "/fleets/lab", Device{}, "/v1/organizations/acme/fleets/lab",
       R"({"name":"","count":0,"tags":[],"active":false})"},
      {"POST", "/tokens/t1/revoke", std::nullopt, "/v1/organizations/acme/tokens/t1/revoke", ""},
      // The method goes out as given.
      {"delete", "/tokens/t1", std::nullopt, "/v1/organizations/acme/tokens/t1", ""},
      {"GET", "", std::nullopt, "/v1/organizations/z" + std::string(47, '9'), "",
       "z" + std::string(47, '9')},
      {"GET", "/fleets", std::nullopt, "/v1/organizations/acme/fleets", "", "acme", true},
  };
  TestServer server(okWith("{}"));
  std::size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + (c.viaLocalhost ? " via localhost" : ""));
    std::string authority =
        (c.viaLocalhost ? "localhost:" : "127.0.0.1:") + std::to_string(server.Port());
    Client client = clientFor("http://" + authority);
    client.profile.Team = c.team;
    json::Value out;
    client.Request(Context::Background(), c.method, c.path, c.in ? &*c.in : nullptr, &out);
    EXPECT_EQ(out, json::Value(json::Object{}));

    auto requests = server.Requests();
    ASSERT_EQ(requests.size(), ++n);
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
      {"plain HTTP to another loopback address", "http://127.0.0.2:1", "acme", kToken, "/x",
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
      {"body one byte over 48 KiB", "ORIGIN", "acme", kToken, "/x", "request exceeds 48 KiB",
       "POST", paddedTo(49153)},
      // The first failure wins.
      {"bad origin before no team", "ORIGIN/", "", "", "x", kOrigin},
      {"no token before a bad path", "ORIGIN", "acme", "", "x", kLogin},
      {"bad path before a large body", "ORIGIN", "acme", kToken, "x", kPath, "POST",
       paddedTo(49153)},
      // The HTTP layer refuses these while building or before sending.
      {"token with a line break", "ORIGIN", "acme", kToken + "\r\nX-Injected: 1", "/x",
       "Get \"ORIGIN/v1/organizations/acme/x\": "
       "net/http: invalid header field value for \"Authorization\""},
      {"token with a line feed", "ORIGIN", "acme", kToken + "\n", "/x",
       "Get \"ORIGIN/v1/organizations/acme/x\": "
       "net/http: invalid header field value for \"Authorization\""},
      {"method that is not a token", "ORIGIN", "acme", kToken, "/x",
       "net/http: invalid method \"BAD METHOD\"", "BAD METHOD"},
  };
  TestServer server(okWith("{}"));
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
    Client client{Profile{fill(c.url), c.team, "", c.token}};
    std::string error = errorOf(
        [&] { client.Request(Context::Background(), c.method, c.path, c.in ? &*c.in : nullptr); });
    EXPECT_EQ(error, fill(c.error));
    EXPECT_EQ(error.find(kToken), std::string::npos);
  }
  EXPECT_EQ(server.Connections(), 0);
}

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
  EXPECT_EQ(errorOf([&] { client.Request(Context::Background(), "POST", "/images", &over); }),
            "request exceeds 48 KiB");
  EXPECT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Connections(), 1);
}

TEST(RequestTest, ReplyBodyIsBoundedAt256KiB) {
  struct Case {
    int status;
    std::size_t size;
    bool withOut;
    std::string error;
  };
  const std::string kTooLarge = "response exceeds 256 KiB";
  const Case cases[] = {
      {200, 262144, true, ""},
      {200, 262144, false, ""},
      {200, 262145, true, kTooLarge},
      {200, 262145, false, kTooLarge},
      // The bound comes before the status is looked at.
      {404, 262145, false, kTooLarge},
      {404, 262144, false, "request failed (404): Not Found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " of " + std::to_string(c.size) +
                 (c.withOut ? " with out" : ""));
    // A JSON string of exactly c.size bytes.
    const std::string body = "\"" + std::string(c.size - 2, 'y') + "\"";
    TestServer server(replyWith(TestServer::Response(c.status, "", {}, body)));
    Client client = clientFor(server.Origin());
    std::string out;
    std::string error = errorOf([&] {
      client.Request<std::string>(Context::Background(), "GET", "/big", kNoBody,
                                  c.withOut ? &out : nullptr);
    });
    EXPECT_EQ(error, c.error.empty() ? "(no error)" : c.error);
    if (c.error.empty() && c.withOut) {
      EXPECT_EQ(out.size(), c.size - 2);
    }
  }
}

TEST(RequestTest, SuccessfulReplies) {
  struct Case {
    std::string name;
    std::string reply;
    bool withOut;
    std::string error;  // empty for success
    Device want = {};
  };
  const std::string kInvalid = "invalid management response";
  auto ok = [](int status, const std::string& body) {
    return TestServer::Response(status, "", {{"Content-Type", "application/json"}}, body);
  };
  const Case cases[] = {
      {"record", ok(200, R"({"name":"d1","count":2,"tags":["x"],"active":true})"), true, "",
       Device{"d1", 2, {"x"}, true}},
      {"unknown members and white space", ok(201, " {\"name\":\"d2\",\"extra\":{\"a\":[1]}}\n"),
       true, "", Device{"d2", 0, {}, false}},
      {"last status below 300", ok(299, R"({"count":7})"), true, "", Device{"", 7, {}, false}},
      {"204 with a reply value", "HTTP/1.1 204 No Content\r\n\r\n", true, kInvalid},
      {"204 without a reply value", "HTTP/1.1 204 No Content\r\n\r\n", false, ""},
      {"empty 200 with a reply value", ok(200, ""), true, kInvalid},
      {"empty 200 without a reply value", ok(200, ""), false, ""},
      {"white space only", ok(200, " \r\n"), true, kInvalid},
      {"not JSON with a reply value", ok(200, "<html>ok</html>"), true, kInvalid},
      {"not JSON without a reply value", ok(200, "<html>ok</html>"), false, ""},
      {"trailing data", ok(200, R"({"name":"d1"} {"name":"d2"})"), true, kInvalid},
      {"cut short", ok(200, R"({"name":"d1")"), true, kInvalid},
      {"member of the wrong type", ok(200, R"({"count":"three"})"), true, kInvalid},
      {"not an object", ok(200, "[1,2]"), true, kInvalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server(replyWith(c.reply));
    Client client = clientFor(server.Origin());
    Device out;
    std::string error = errorOf([&] {
      client.Request<Device>(Context::Background(), "GET", "/devices/d1", kNoBody,
                             c.withOut ? &out : nullptr);
    });
    EXPECT_EQ(error, c.error.empty() ? "(no error)" : c.error);
    if (c.error.empty() && c.withOut) {
      EXPECT_EQ(out, c.want);
    }
  }
}

TEST(RequestTest, ErrorRepliesBecomeAPIErrors) {
  struct Case {
    std::string name;
    std::string reply;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {"service message", TestServer::Response(404, "Not Found", {}, R"({"error":"x"})"), 404, "x"},
      {"message kept exactly, other members ignored",
       TestServer::Response(400, "", {}, R"({"code":"E1","error":"  Enrollment key expired.\n"})"),
       400, "  Enrollment key expired.\n"},
      {"HTML error page",
       TestServer::Response(502, "Bad Gateway", {{"Content-Type", "text/html"}},
                            "<html><body><h1>502 Bad Gateway</h1></body></html>"),
       502, "Bad Gateway"},
      {"no body", TestServer::Response(413, "", {}, ""), 413, "Request Entity Too Large"},
      {"the standard phrase, not the server's", TestServer::Response(404, "Nope", {}, ""), 404,
       "Not Found"},
      {"empty message", TestServer::Response(401, "", {}, R"({"error":""})"), 401, "Unauthorized"},
      {"null message", TestServer::Response(500, "", {}, R"({"error":null})"), 500,
       "Internal Server Error"},
      {"message that is not a string", TestServer::Response(403, "", {}, R"({"error":7})"), 403,
       "Forbidden"},
      {"not an object", TestServer::Response(409, "", {}, R"(["error"])"), 409, "Conflict"},
      {"status without a phrase", TestServer::Response(599, "", {}, ""), 599, ""},
      // Not redirects: no Location.
      {"300", TestServer::Response(300, "", {}, ""), 300, "Multiple Choices"},
      {"302 without a Location", TestServer::Response(302, "", {}, R"({"error":"moved"})"), 302,
       "moved"},
  };
  for (const auto& c : cases) {
    for (bool withOut : {false, true}) {
      SCOPED_TRACE(c.name + (withOut ? " with out" : ""));
      TestServer server(replyWith(c.reply));
      Client client = clientFor(server.Origin());
      json::Value out;
      try {
        client.Request<json::Value>(Context::Background(), "GET", "/fleets/lab", kNoBody,
                                    withOut ? &out : nullptr);
        ADD_FAILURE() << "no error";
      } catch (const APIError& e) {
        EXPECT_EQ(e.Status(), c.status);
        EXPECT_EQ(e.Message(), c.message);
        EXPECT_EQ(std::string(e.what()),
                  "request failed (" + std::to_string(c.status) + "): " + c.message);
      } catch (const std::exception& e) {
        ADD_FAILURE() << "not an APIError: " << e.what();
      }
    }
  }
}

TEST(RequestTest, RedirectsAreRefused) {
  TestServer elsewhere(okWith(R"({"name":"elsewhere"})"));
  const std::string location = elsewhere.Origin() + "/v1/organizations/acme/moved?x=1";
  const Device in{"d", 1, {}, false};
  for (int status : {301, 302, 303, 307, 308}) {
    for (std::string method : {"GET", "POST"}) {
      SCOPED_TRACE(std::to_string(status) + " " + method);
      TestServer server(replyWith(
          TestServer::Response(status, "", {{"Location", location}}, R"({"error":"follow me"})")));
      Client client = clientFor(server.Origin());
      Device out;
      try {
        client.Request(Context::Background(), method, "/devices", method == "POST" ? &in : nullptr,
                       &out);
        ADD_FAILURE() << "no error";
      } catch (const Error& e) {
        std::string text = e.what();
        EXPECT_NE(text.find("management redirect refused"), std::string::npos);
        EXPECT_EQ(text, (method == "GET" ? "Get" : "Post") + (" \"" + location) +
                            "\": management redirect refused");
        EXPECT_EQ(FindError<APIError>(e), nullptr);
      }
      EXPECT_EQ(server.Requests().size(), 1u);
      EXPECT_EQ(out, Device{});
    }
  }
  EXPECT_EQ(elsewhere.Connections(), 0);
}

TEST(RequestTest, CancelDuringAStalledReplyEndsTheCall) {
  struct Case {
    std::string name;
    std::string reply;
  };
  const Case cases[] = {
      {"before the headers", ""},
      {"inside the body", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"name\":"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server([&](const std::string&) { return Reply{c.reply, true}; });
    Client client = clientFor(server.Origin());
    auto ctx = Context::WithCancel(Context::Background());
    std::thread canceller([&] {
      if (server.WaitForRequests(1)) ctx.Cancel();
    });
    Device out;
    try {
      client.Request<Device>(ctx, "GET", "/slow", kNoBody, &out);
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_TRUE(std::string(e.what()).ends_with("context canceled")) << e.what();
      auto* cause = FindError<ContextError>(e);
      ASSERT_NE(cause, nullptr);
      EXPECT_EQ(cause->Why(), ContextError::Reason::Canceled);
    }
    canceller.join();
  }
}

TEST(RequestTest, CallersHTTPClientIsUsed) {
  TestServer elsewhere(okWith("{}"));
  const std::string location = elsewhere.Origin() + "/next";
  TestServer server([&](const std::string& raw) {
    if (raw.starts_with("GET /v1/organizations/acme/moved ")) {
      return Reply{TestServer::Response(307, "", {{"Location", location}}, "")};
    }
    return Reply{TestServer::Response(200, "OK", {}, "{}")};
  });
  net::ClientOptions options;
  options.redirectRefusal = "redirect refused by the caller's client";
  net::Client http(std::move(options));
  Client client = clientFor(server.Origin());
  client.HTTP = &http;

  EXPECT_EQ(errorOf([&] { client.Request(Context::Background(), "GET", "/moved", kNoBody); }),
            "Get \"" + location + "\": redirect refused by the caller's client");
  // The caller's client keeps its connection between calls.
  client.Request(Context::Background(), "GET", "/a", kNoBody);
  client.Request(Context::Background(), "GET", "/b", kNoBody);
  EXPECT_EQ(server.Connections(), 1);
  EXPECT_EQ(elsewhere.Connections(), 0);

  // Without one, each call has a client of its own.
  client.HTTP = nullptr;
  client.Request(Context::Background(), "GET", "/c", kNoBody);
  client.Request(Context::Background(), "GET", "/d", kNoBody);
  EXPECT_EQ(server.Connections(), 3);
}

TEST(RequestTest, ConcurrentCallsShareOneClient) {
  TestServer server([](const std::string& raw) {
    // Echo the path's last segment so each call can tell its own reply.
    std::size_t start = raw.find("/fleets/") + 8;
    std::string name = raw.substr(start, raw.find(' ', start) - start);
    return Reply{TestServer::Response(200, "OK", {}, R"({"name":")" + name + R"("})")};
  });
  const Client client = clientFor(server.Origin());
  constexpr int kThreads = 4;
  constexpr int kCalls = 5;
  std::atomic<int> mismatches = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        std::string name = "f" + std::to_string(t) + "-" + std::to_string(i);
        Device out;
        try {
          client.Request<Device>(Context::Background(), "GET", "/fleets/" + name, kNoBody, &out);
          if (out.name != name) ++mismatches;
        } catch (const std::exception&) {
          ++mismatches;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_EQ(server.Requests().size(), std::size_t{kThreads * kCalls});
}

}  // namespace
}  // namespace molv::op

namespace molv::op {
namespace {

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
