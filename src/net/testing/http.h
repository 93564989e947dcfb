#pragma once

// What the HTTP client's tests share: client options without a proxy and canned replies.

#include <string>

#include "net/http.h"
#include "testing/http_server.h"

namespace molv::net::httptest {

using ::molv::testing::Reply;
using ::molv::testing::TestServer;

inline ClientOptions options(std::string refusal = "test redirect refused") {
  ClientOptions o;
  o.redirectRefusal = std::move(refusal);
  o.proxy = ProxyMode::None;
  return o;
}

inline TestServer::Handler replyWith(std::string bytes) {
  return [bytes = std::move(bytes)](const std::string&) { return Reply{bytes}; };
}

inline TestServer::Handler okWith(const std::string& body) {
  return replyWith(TestServer::Response(200, "OK", {}, body));
}

inline std::string host(const TestServer& server) { return "127.0.0.1:" + std::to_string(server.Port()); }

}  // namespace molv::net::httptest
