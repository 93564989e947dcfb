#pragma once

// What the tests of Client::Request share: the test server's replies, records with a JSON form and
// a reading of the request as the server saw it.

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

namespace molv::op::requesttest {

using ::molv::testing::ErrorOf;
using molv::testing::Reply;
using molv::testing::TestServer;

inline const std::string kToken = "s3cret-token";

struct Device {
  std::string name;
  int count = 0;
  std::vector<std::string> tags;
  bool active = false;
  bool operator==(const Device&) const = default;
};

constexpr auto JsonFields(const Device*) {
  return json::Fields(json::Member("name", &Device::name),
                      json::Member("count", &Device::count),
                      json::Member("tags", &Device::tags),
                      json::Member("active", &Device::active));
}

// A record whose compact form is exactly size bytes: {"d":"xxx…"}.
struct Padded {
  std::string d;
};

constexpr auto JsonFields(const Padded*) { return json::Fields(json::Member("d", &Padded::d)); }

// No request body, as a pointer of a type that has a JSON form.
constexpr const json::Value* kNoBody = nullptr;

inline Padded paddedTo(std::size_t size) { return Padded{std::string(size - 8, 'x')}; }

inline TestServer::Handler replyWith(std::string bytes) {
  return [bytes = std::move(bytes)](const std::string&) { return Reply{bytes}; };
}

inline TestServer::Handler okWith(const std::string& body) {
  return replyWith(TestServer::Response(200, "OK", {}, body));
}

inline Client clientFor(std::string origin) {
  return Client{Profile{std::move(origin), "acme", "", kToken}};
}

// The request as the server saw it: request line, header lines in sorted order, body.
struct Sent {
  std::string requestLine;
  std::vector<std::string> headers;
  std::string body;
};

inline Sent parse(const std::string& raw) {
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

}  // namespace molv::op::requesttest
