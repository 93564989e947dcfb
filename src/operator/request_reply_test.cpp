/*
 * Exercises how Client::Request reads replies, using a local TestServer that answers with exact
 * raw bytes from replyWith or okWith. Each case builds a fresh server and a Client from clientFor,
 * makes one call, and checks either ErrorOf's text or the exception that was caught. The cases
 * cover the 256 KiB reply bound, decoding into a reply value, mapping error statuses to APIError,
 * refusing redirects, cancelling mid-reply, reusing a caller's net::Client and sharing one Client
 * between threads. Most cases run both with and without a reply pointer, to show what changes when
 * nothing is decoded.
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

// How Client::Request reads replies: values, service errors, redirects, cancellation, clients.
namespace molv::op {
namespace {

using namespace requesttest;  // NOLINT(google-build-using-namespace)

// 262144 bytes (256 KiB) pass and 262145 fail, with or without a reply value. The 404 pair shows
// that size is checked before status: an oversized 404 reports the bound, while a 404 at the limit
// reports the status.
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
    // The trace names the case, such as "404 of 262145", so a failure shows which row it came
    // from.
    SCOPED_TRACE(std::to_string(c.status) + " of " + std::to_string(c.size) +
                 (c.withOut ? " with out" : ""));
    // A JSON string of exactly c.size bytes.
    const std::string body = "\"" + std::string(c.size - 2, 'y') + "\"";
    // The reply has no Content-Type header, so the bound and decoding do not depend on it.
    TestServer server(replyWith(TestServer::Response(c.status, "", {}, body)));
    Client client = clientFor(server.Origin());
    std::string out;
    std::string error = ErrorOf([&] {
      client.Request<std::string>(
          Context::Background(), "GET", "/big", kNoBody, c.withOut ? &out : nullptr);
    });
    // ErrorOf gives "(no error)" when the call returns normally, so every row compares one string.
    EXPECT_EQ(error, c.error.empty() ? "(no error)" : c.error);
    if (c.error.empty() && c.withOut) {
      // The decoded string loses its two quotes, so 262144 bytes on the wire become 262142
      // characters.
      EXPECT_EQ(out.size(), c.size - 2);
    }
  }
}

// Every status from 200 to 299 counts as success. Unknown members are skipped and missing ones
// keep their defaults, as in {"count":7} giving Device{"", 7, {}, false}. Without a reply pointer
// the body is never parsed, so an empty body, a 204 or HTML are accepted. With one, anything other
// than exactly one JSON object of the right member types gives "invalid management response".
TEST(RequestTest, SuccessfulReplies) {
  struct Case {
    std::string name;
    std::string reply;
    bool withOut;
    std::string error;  // empty for success
    // Compared only for rows that succeed and carry a reply pointer.
    Device want = {};
  };
  const std::string kInvalid = "invalid management response";
  auto ok = [](int status, const std::string& body) {
    return TestServer::Response(status, "", {{"Content-Type", "application/json"}}, body);
  };
  const Case cases[] = {
      {"record",
       ok(200, R"({"name":"d1","count":2,"tags":["x"],"active":true})"),
       true,
       "",
       Device{"d1", 2, {"x"}, true}},
      {"unknown members and white space",
       ok(201, " {\"name\":\"d2\",\"extra\":{\"a\":[1]}}\n"),
       true,
       "",
       Device{"d2", 0, {}, false}},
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
    // Some rows are a bare status line with no headers or body, sent verbatim.
    TestServer server(replyWith(c.reply));
    Client client = clientFor(server.Origin());
    Device out;
    std::string error = ErrorOf([&] {
      client.Request<Device>(
          Context::Background(), "GET", "/devices/d1", kNoBody, c.withOut ? &out : nullptr);
    });
    EXPECT_EQ(error, c.error.empty() ? "(no error)" : c.error);
    if (c.error.empty() && c.withOut) {
      EXPECT_EQ(out, c.want);
    }
  }
}

// An error status becomes an APIError. Its message is the "error" member when that is a non-empty
// string; otherwise it is the standard reason phrase for the status, never the server's own phrase
// ("Nope" still gives "Not Found"). Status 599 has no standard phrase, so its message is empty. A
// 3xx without a Location is handled as an error like any other.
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
       400,
       "  Enrollment key expired.\n"},
      {"HTML error page",
       TestServer::Response(502,
                            "Bad Gateway",
                            {{"Content-Type", "text/html"}},
                            "<html><body><h1>502 Bad Gateway</h1></body></html>"),
       502,
       "Bad Gateway"},
      {"no body", TestServer::Response(413, "", {}, ""), 413, "Request Entity Too Large"},
      {"the standard phrase, not the server's",
       TestServer::Response(404, "Nope", {}, ""),
       404,
       "Not Found"},
      {"empty message", TestServer::Response(401, "", {}, R"({"error":""})"), 401, "Unauthorized"},
      {"null message",
       TestServer::Response(500, "", {}, R"({"error":null})"),
       500,
       "Internal Server Error"},
      {"message that is not a string",
       TestServer::Response(403, "", {}, R"({"error":7})"),
       403,
       "Forbidden"},
      {"not an object", TestServer::Response(409, "", {}, R"(["error"])"), 409, "Conflict"},
      {"status without a phrase", TestServer::Response(599, "", {}, ""), 599, ""},
      // Not redirects: no Location.
      {"300", TestServer::Response(300, "", {}, ""), 300, "Multiple Choices"},
      {"302 without a Location",
       TestServer::Response(302, "", {}, R"({"error":"moved"})"),
       302,
       "moved"},
  };
  for (const auto& c : cases) {
    // The outcome must be the same whether or not a reply value is asked for.
    for (bool withOut : {false, true}) {
      SCOPED_TRACE(c.name + (withOut ? " with out" : ""));
      TestServer server(replyWith(c.reply));
      Client client = clientFor(server.Origin());
      json::Value out;
      try {
        client.Request<json::Value>(
            Context::Background(), "GET", "/fleets/lab", kNoBody, withOut ? &out : nullptr);
        // Reached only when Request returned without throwing.
        ADD_FAILURE() << "no error";
      } catch (const APIError& e) {
        EXPECT_EQ(e.Status(), c.status);
        EXPECT_EQ(e.Message(), c.message);
        // what() always has the form "request failed (STATUS): MESSAGE", even when MESSAGE is
        // empty.
        EXPECT_EQ(std::string(e.what()),
                  "request failed (" + std::to_string(c.status) + "): " + c.message);
      } catch (const std::exception& e) {
        ADD_FAILURE() << "not an APIError: " << e.what();
      }
    }
  }
}

// Each 3xx with a Location is refused for both GET and POST. The error names the method in title
// case and the redirect target, and contains no APIError, so the "error" member in the body is
// ignored.
TEST(RequestTest, RedirectsAreRefused) {
  TestServer elsewhere(okWith(R"({"name":"elsewhere"})"));
  // The target is on a second server, so following it would show up in elsewhere.Connections().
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
        client.Request(
            Context::Background(), method, "/devices", method == "POST" ? &in : nullptr, &out);
        ADD_FAILURE() << "no error";
      } catch (const Error& e) {
        std::string text = e.what();
        EXPECT_NE(text.find("management redirect refused"), std::string::npos);
        // For example, a GET gives: Get "LOCATION": management redirect refused.
        EXPECT_EQ(text,
                  (method == "GET" ? "Get" : "Post") + (" \"" + location) +
                      "\": management redirect refused");
        EXPECT_EQ(FindError<APIError>(e), nullptr);
      }
      // Only the original request reaches the server, and the reply pointer is left untouched.
      EXPECT_EQ(server.Requests().size(), 1u);
      EXPECT_EQ(out, Device{});
    }
  }
  // Across all ten calls, nothing ever connects to the redirect target.
  EXPECT_EQ(elsewhere.Connections(), 0);
}

// The server reads the request, then sends c.reply and stalls: either no bytes at all, or headers
// plus part of a body whose Content-Length promises 100 bytes. Cancelling must end the blocked
// read in both places.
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
      // Waiting until the server has the request makes sure the cancel lands while Request is
      // reading the reply, not before it sends.
      if (server.WaitForRequests(1)) ctx.Cancel();
    });
    Device out;
    try {
      client.Request<Device>(ctx, "GET", "/slow", kNoBody, &out);
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      // The text ends in "context canceled", and the error chain holds a ContextError whose reason
      // is Canceled.
      EXPECT_TRUE(std::string(e.what()).ends_with("context canceled")) << e.what();
      auto* cause = FindError<ContextError>(e);
      ASSERT_NE(cause, nullptr);
      EXPECT_EQ(cause->Why(), ContextError::Reason::Canceled);
    }
    // Joined inside the loop, so ctx and server outlive the thread that uses them.
    canceller.join();
  }
}

// Once client.HTTP is set, calls go through that net::Client. Its own redirect refusal text
// replaces the management one, and its connection is kept between calls. With a null HTTP, every
// call opens a connection of its own.
TEST(RequestTest, CallersHTTPClientIsUsed) {
  TestServer elsewhere(okWith("{}"));
  const std::string location = elsewhere.Origin() + "/next";
  TestServer server([&](const std::string& raw) {
    // raw is the request as received; the request line begins with the full team-scoped target.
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

  // The caller's refusal text replaces "management redirect refused".
  EXPECT_EQ(ErrorOf([&] { client.Request(Context::Background(), "GET", "/moved", kNoBody); }),
            "Get \"" + location + "\": redirect refused by the caller's client");
  // The caller's client keeps its connection between calls.
  client.Request(Context::Background(), "GET", "/a", kNoBody);
  client.Request(Context::Background(), "GET", "/b", kNoBody);
  // /moved, /a and /b all travel over one connection.
  EXPECT_EQ(server.Connections(), 1);
  EXPECT_EQ(elsewhere.Connections(), 0);

  // Without one, each call has a client of its own.
  client.HTTP = nullptr;
  client.Request(Context::Background(), "GET", "/c", kNoBody);
  client.Request(Context::Background(), "GET", "/d", kNoBody);
  // Three: the shared connection from before, plus one each for /c and /d.
  EXPECT_EQ(server.Connections(), 3);
}

// Four threads make five calls each on one const Client. Each reply echoes its own name, so
// crossed replies or thrown errors show up as mismatches.
TEST(RequestTest, ConcurrentCallsShareOneClient) {
  TestServer server([](const std::string& raw) {
    // Echo the path's last segment so each call can tell its own reply.
    std::size_t start = raw.find("/fleets/") + 8;
    std::string name = raw.substr(start, raw.find(' ', start) - start);
    return Reply{TestServer::Response(200, "OK", {}, R"({"name":")" + name + R"("})")};
  });
  // const, because Request has to be callable through a const Client from several threads.
  const Client client = clientFor(server.Origin());
  constexpr int kThreads = 4;
  constexpr int kCalls = 5;
  // Atomic, because every thread may increment it.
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
  // 4 × 5 = 20 requests, each received exactly once.
  EXPECT_EQ(server.Requests().size(), std::size_t{kThreads * kCalls});
}

}  // namespace
}  // namespace molv::op
