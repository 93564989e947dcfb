#include "net/http.h"

#include <gtest/gtest.h>

namespace molv::net {
namespace {

TEST(StatusTextTest, StandardPhrases) {
  const std::pair<int, std::string> cases[] = {
      {200, "OK"},
      {204, "No Content"},
      {301, "Moved Permanently"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {409, "Conflict"},
      {413, "Request Entity Too Large"},
      {418, "I'm a teapot"},
      {429, "Too Many Requests"},
      {500, "Internal Server Error"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {299, ""},
      {0, ""},
      {999, ""},
  };
  for (const auto& [code, text] : cases) EXPECT_EQ(StatusText(code), text) << code;
}


}  // namespace
}  // namespace molv::net
