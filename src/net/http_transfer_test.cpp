#include "net/http.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <winsock2.h>
#endif

#include <algorithm>
#include <atomic>
#include <cctype>
#include <thread>

#include "core/ascii.h"
#include "core/error.h"
#include "net/testing/http.h"
#include "platform/os_error.h"
#include "testing/http_server.h"
#include "testing/testing.h"

namespace molv::net {
namespace {

using testing::ErrorOf;
using testing::Reply;
using testing::ScopedEnv;
using testing::TestServer;

using namespace httptest;

TEST(HTTPRequestTest, BytesAreSentExactlyAsBuilt) {
  struct Case {
    std::string method;
    std::string target;
    std::vector<Header> headers;
    std::string body;
    std::string expected;  // with HOST for the server's address
  };
  const Case cases[] = {
      {"GET",
       "/v1/a%2Fb/../c/./d;x?q=%zz&r=a+b/../",
       {{"Authorization", "Bearer t0k"}, {"X-Second", "2"}, {"accept", "text/plain"}},
       "",
       "GET /v1/a%2Fb/../c/./d;x?q=%zz&r=a+b/../ HTTP/1.1\r\nHost: HOST\r\n"
       "Authorization: Bearer t0k\r\nX-Second: 2\r\naccept: text/plain\r\n\r\n"},
      {"POST",
       "/v1/organizations/t/devices?x",
       {{"Content-Type", "application/json"}, {"Authorization", "Bearer t"}},
       R"({"a":1})",
       "POST /v1/organizations/t/devices?x HTTP/1.1\r\nHost: HOST\r\n"
       "Content-Type: application/json\r\nAuthorization: Bearer t\r\nContent-Length: 7\r\n\r\n"
       R"({"a":1})"},
      // No Content-Type of curl's own, and Content-Length 0 as POST, PUT and PATCH always carry.
      {"POST", "/p", {}, "", "POST /p HTTP/1.1\r\nHost: HOST\r\nContent-Length: 0\r\n\r\n"},
      // No "Expect: 100-continue" for a large body.
      {"PUT",
       "/p",
       {},
       std::string(3 << 20, 'x'),
       "PUT /p HTTP/1.1\r\nHost: HOST\r\nContent-Length: 3145728\r\n\r\n" +
           std::string(3 << 20, 'x')},
      {"PATCH", "/p", {}, "", "PATCH /p HTTP/1.1\r\nHost: HOST\r\nContent-Length: 0\r\n\r\n"},
      {"DELETE", "/d", {}, "", "DELETE /d HTTP/1.1\r\nHost: HOST\r\n\r\n"},
      {"DELETE", "/d", {}, "{}", "DELETE /d HTTP/1.1\r\nHost: HOST\r\nContent-Length: 2\r\n\r\n{}"},
      {"HEAD", "/h", {}, "", "HEAD /h HTTP/1.1\r\nHost: HOST\r\n\r\n"},
      {"PROPFIND", "/", {}, "", "PROPFIND / HTTP/1.1\r\nHost: HOST\r\n\r\n"},
      // An empty value is still sent; the framing comes from the URL and the body, never a header.
      {"GET",
       "",
       {{"X-Empty", ""}, {"Content-Length", "99"}, {"Host", "elsewhere"}, {"Tab", "a\tb"}},
       "",
       "GET / HTTP/1.1\r\nHost: HOST\r\nX-Empty:\r\nTab: a\tb\r\n\r\n"},
      {"", "/empty-method", {}, "", "GET /empty-method HTTP/1.1\r\nHost: HOST\r\n\r\n"},
  };
  TestServer server(okWith("done"));
  Client client(options());
  std::size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Request request(c.method, server.Origin() + c.target, c.body);
    for (const auto& h : c.headers) request.AddHeader(h.name, h.value);
    auto response = client.Do(Context::Background(), request);
    EXPECT_EQ(response.Status(), 200);
    EXPECT_EQ(response.ReadBody(100).bytes, c.method == "HEAD" ? "" : "done");
    auto requests = server.Requests();
    ASSERT_EQ(requests.size(), ++n);
    std::string expected = c.expected;
    expected.replace(expected.find("HOST"), 4, host(server));
    const std::string& raw = requests.back().raw;
    std::size_t head = expected.find("\r\n\r\n") + 4;
    EXPECT_EQ(raw.substr(0, head), expected.substr(0, head));
    EXPECT_TRUE(raw.substr(head) == expected.substr(head));
  }
}

TEST(HTTPRequestTest, InvalidMethodIsRefusedWhenBuilt) {
  struct Case {
    std::string method;
    std::string error;
  };
  const Case cases[] = {
      {"GET /x", R"(net/http: invalid method "GET /x")"},
      {"GET\r\nX-Injected: 1", R"(net/http: invalid method "GET\r\nX-Injected: 1")"},
      {"G(T", R"(net/http: invalid method "G(T")"},
      {"PÜT", R"(net/http: invalid method "PÜT")"},
      {"GET\t", R"(net/http: invalid method "GET\t")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ErrorOf([&] { Request(c.method, "http://127.0.0.1:1/v1"); }), c.error);
  }
}

TEST(HTTPRequestTest, URLThatDoesNotParseIsRefusedWhenBuilt) {
  struct Case {
    std::string url;
    std::string error;
  };
  const Case cases[] = {
      {"ftp://127.0.0.1/x", R"(unsupported protocol scheme "ftp")"},
      {"/v1/relative", R"(parse "/v1/relative": missing protocol scheme)"},
      {"http:///no-host", "http: no Host in request URL"},
      {"http:no-slashes", "http: no Host in request URL"},
      {"http://[::1/x", R"(parse "http://[::1/x": missing ']' in host)"},
      {"http://h:99999/", R"(parse "http://h:99999/": invalid port ":99999" after host)"},
      {"http://h:8x/", R"(parse "http://h:8x/": invalid port ":8x" after host)"},
      {"http://h/a b", R"(parse "http://h/a b": invalid character " " in URL)"},
      {"http://h/a\nb", R"(parse "http://h/a\nb": net/url: invalid control character in URL)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(ErrorOf([&] { Request("GET", c.url); }), c.error);
  }
  EXPECT_NO_THROW(Request("GET", "HTTPS://[::1]:8443/v1/?q#f"));
}


TEST(HTTPResponseTest, HeadersInOrderAndByName) {
  TestServer server(replyWith(
      "HTTP/1.1 200 OK\r\nX-One: 1\r\ncontent-type:  application/json \r\nX-One: again\r\n"
      "Content-Length: 0\r\n\r\n"));
  Client client(options());
  auto response = client.Do(Context::Background(), Request("GET", server.Origin()));
  ASSERT_EQ(response.Headers().size(), 4u);
  EXPECT_EQ(response.Headers()[2].name, "X-One");
  EXPECT_EQ(response.Headers()[2].value, "again");
  EXPECT_EQ(response.HeaderValue("Content-Type"), "application/json");
  EXPECT_EQ(response.HeaderValue("x-one"), "1");
  EXPECT_EQ(response.HeaderValue("Missing"), std::nullopt);
}

TEST(HTTPResponseTest, BodyIsNotDecompressed) {
  const std::string compressed("\x1f\x8b\x08\x00not really gzip", 19);
  TestServer server(
      replyWith(TestServer::Response(200, "OK", {{"Content-Encoding", "gzip"}}, compressed)));
  Client client(options());
  auto response = client.Do(Context::Background(), Request("GET", server.Origin()));
  EXPECT_EQ(response.HeaderValue("Content-Encoding"), "gzip");
  EXPECT_EQ(response.ReadBody(100).bytes, compressed);
}

TEST(HTTPResponseTest, BodyIsBoundedAtTheLimit) {
  struct Case {
    std::size_t size;
    std::size_t limit;
    bool chunked;
  };
  const Case cases[] = {
      {262144, 262144, false},
      {262145, 262144, false},
      {1 << 22, 262144, false},
      {0, 0, false},
      {1, 0, false},
      {100, 100, true},
      {101, 100, true},
      {70000, 65536, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + "/" + std::to_string(c.limit));
    std::string body(c.size, 'b');
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
    std::string reply;
    if (c.chunked) {
      reply = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
      for (std::size_t at = 0; at < body.size(); at += 4000) {
        std::string piece = body.substr(at, 4000);
        char size[16];
        std::snprintf(size, sizeof size, "%zx", piece.size());
        reply += std::string(size) + "\r\n" + piece + "\r\n";
      }
      reply += "0\r\n\r\n";
    } else {
      reply = TestServer::Response(200, "OK", {}, body);
    }
    TestServer server(replyWith(reply));
    Client client(options());
    auto response = client.Do(Context::Background(), Request("GET", server.Origin()));
    auto read = response.ReadBody(c.limit);
    EXPECT_EQ(read.overLimit, c.size > c.limit);
    EXPECT_EQ(read.bytes, body.substr(0, c.limit));
  }
}

TEST(HTTPResponseTest, StreamingHandsOverEveryByteInBoundedChunks) {
  std::string body(8 << 20, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 % 251);
  TestServer server(okWith(body));
  Client client(options());
  auto response = client.Do(Context::Background(), Request("GET", server.Origin() + "/blob"));
  std::string received;
  std::size_t largest = 0;
  response.StreamBody([&](std::string_view chunk) {
    largest = std::max(largest, chunk.size());
    received += chunk;
  });
  EXPECT_TRUE(received == body);
  EXPECT_LE(largest, 256u * 1024);
}

TEST(HTTPResponseTest, SinkErrorStopsTheStream) {
  TestServer server(okWith(std::string(4 << 20, 'z')));
  Client client(options());
  auto response = client.Do(Context::Background(), Request("GET", server.Origin()));
  std::size_t received = 0;
  EXPECT_EQ(ErrorOf([&] {
              response.StreamBody([&](std::string_view chunk) {
                received += chunk.size();
                if (received > 100000) throw Error("disk full");
              });
            }),
            "disk full");
  EXPECT_LT(received, std::size_t{4 << 20});
}

TEST(HTTPResponseTest, BodyCutShortIsAnError) {
  TestServer server([](const std::string&) {
    return Reply{"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", false, true};
  });
  Client client(options());
  auto response = client.Do(Context::Background(), Request("GET", server.Origin()));
  EXPECT_EQ(ErrorOf([&] { response.ReadBody(100); }), "unexpected EOF");
}


TEST(HTTPClientTest, CancelWhileAwaitingHeadersEndsAtOnce) {
  TestServer server([](const std::string&) { return Reply{"", true}; });
  Client client(options());
  auto ctx = Context::WithCancel(Context::Background());
  std::thread canceller([&] {
    if (server.WaitForRequests(1)) ctx.Cancel();
  });
  std::string error =
      ErrorOf([&] { client.Do(ctx, Request("GET", server.Origin() + "/v1/slow")); });
  canceller.join();
  EXPECT_EQ(error, "Get \"" + server.Origin() + "/v1/slow\": context canceled");
}

TEST(HTTPClientTest, CancelWhileReadingTheBodyEndsAtOnce) {
  TestServer server([](const std::string&) {
    return Reply{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial", true};
  });
  Client client(options());
  auto ctx = Context::WithCancel(Context::Background());
  auto response = client.Do(ctx, Request("GET", server.Origin()));
  std::thread canceller([&] { ctx.Cancel(); });
  EXPECT_EQ(ErrorOf([&] { response.ReadBody(1000); }), "context canceled");
  canceller.join();
}

TEST(HTTPClientTest, ContextErrorIsTheCause) {
  TestServer server([](const std::string&) { return Reply{"", true}; });
  Client client(options());
  auto ctx = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(100));
  try {
    client.Do(ctx, Request("POST", server.Origin() + "/v1", "{}"));
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()),
              "Post \"" + server.Origin() + "/v1\": context deadline exceeded");
    auto* cause = FindError<ContextError>(e);
    ASSERT_NE(cause, nullptr);
    EXPECT_EQ(cause->Why(), ContextError::Reason::DeadlineExceeded);
  }
}

TEST(HTTPClientTest, ContextThatHasEndedSendsNothing) {
  TestServer server(okWith(""));
  Client client(options());
  auto ctx = Context::WithCancel(Context::Background());
  ctx.Cancel();
  EXPECT_EQ(ErrorOf([&] { client.Do(ctx, Request("GET", server.Origin())); }),
            "Get \"" + server.Origin() + "\": context canceled");
  EXPECT_EQ(server.Connections(), 0);
}

TEST(HTTPClientTest, OwnTimeLimitsHaveTheirTexts) {
  struct Case {
    std::string reply;
    std::chrono::milliseconds ClientOptions::*limit;
    std::string cause;
    bool inBody;
  };
  const Case cases[] = {
      {"",
       &ClientOptions::responseHeaderTimeout,
       "net/http: timeout awaiting response headers",
       false},
      {"",
       &ClientOptions::timeout,
       "context deadline exceeded (Client.Timeout exceeded while awaiting headers)",
       false},
      {"HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc",
       &ClientOptions::timeout,
       "net/http: request canceled (Client.Timeout or context cancellation while reading body)",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cause);
    TestServer server([&](const std::string&) { return Reply{c.reply, true}; });
    ClientOptions o = options();
    o.*c.limit = std::chrono::milliseconds(300);
    Client client(o);
    std::string error = ErrorOf([&] {
      client.Do(Context::Background(), Request("GET", server.Origin() + "/t")).ReadBody(100);
    });
    EXPECT_EQ(error, c.inBody ? c.cause : "Get \"" + server.Origin() + "/t\": " + c.cause);
  }
}

TEST(HTTPClientTest, TransportErrorNamesTheRequest) {
  std::string origin;
  {
    TestServer closed(okWith(""));
    origin = closed.Origin();
  }
  Client client(options());
  std::string port = origin.substr(origin.rfind(':') + 1);
#ifdef _WIN32
  // Windows words a refused connection in its own way.
  std::string refused = ascii::ToLower(platform::ErrorText(WSAECONNREFUSED));
#else
  std::string refused = "connection refused";
#endif
  EXPECT_EQ(ErrorOf([&] { client.Do(Context::Background(), Request("PUT", origin + "/v1", "x")); }),
            "Put \"" + origin + "/v1\": dial tcp 127.0.0.1:" + port + ": connect: " + refused);
}

TEST(HTTPClientTest, PasswordInTheURLIsNotShownInErrors) {
  Client client(options());
  std::string error = ErrorOf(
      [&] { client.Do(Context::Background(), Request("GET", "http://user:pw@127.0.0.1:1/v1")); });
  EXPECT_EQ(error.rfind("Get \"http://user:***@127.0.0.1:1/v1\": ", 0), 0u) << error;
}


}  // namespace
}  // namespace molv::net
