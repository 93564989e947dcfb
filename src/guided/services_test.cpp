/*
 * Tests for defaultProvisionFlowServices. Each test builds the default services and a client, and
 * runs flowRequest against a local TestServer that answers every request with one fixed reply. The
 * tests check three things: the request that reaches the server, how the JSON reply is decoded
 * into a small reply type, the error texts for a refused, malformed or unaddressed request, and
 * which writers and inspectors this build provides.
 */
#include "guided/services.h"

#include <gtest/gtest.h>

#include <map>

#include "testing/http_server.h"
#include "testing/testing.h"

namespace molv::guided {
namespace {

using molv::testing::ErrorOf;
using molv::testing::TestServer;

// The server's origin becomes the profile URL; Team and Token show up in the request path and in
// the Authorization header that the first test checks.
op::Client serviceClient(const std::string& origin) {
  op::Client c;
  c.profile.URL = origin;
  c.profile.Team = "acme";
  c.profile.Token = "operator-token";
  return c;
}

// The handler ignores the request text. Statuses below 300 get the reason phrase "OK" and all
// others get "Bad Request", always with a JSON content type.
TestServer::Handler replying(int status, const std::string& body) {
  return [=](const std::string&) {
    return molv::testing::Reply{TestServer::Response(
        status, status < 300 ? "OK" : "Bad Request", {{"Content-Type", "application/json"}}, body)};
  };
}

// The reply type that flowRequest decodes into; JsonFields maps the "id" and "devices" members
// onto it.
struct projectReply {
  std::string ID;
  std::int64_t Devices = 0;
};
constexpr auto JsonFields(const projectReply*) {
  return json::Fields(json::Member("id", &projectReply::ID),
                      json::Member("devices", &projectReply::Devices));
}

TEST(DefaultProvisionFlowServices, RequestSendsTheBodyAndReadsTheReply) {
  // The "extra" member is not part of projectReply, and the test expects decoding to succeed
  // anyway.
  TestServer server(replying(200, R"({"id":"field","devices":3,"extra":[1]})"));
  const provisionFlowServices services = defaultProvisionFlowServices();
  // A null count must reach the wire as JSON null, and the members must be encoded in the order
  // the ends_with check below expects.
  const json::Value body(json::Object{{"count", json::Value(nullptr)}, {"profileVersion", 2}});
  projectReply reply;
  flowRequest(services,
              Context::Background(),
              serviceClient(server.Origin()),
              "POST",
              "/fleets/field",
              &reply,
              &body);
  EXPECT_EQ(reply.ID, "field");
  EXPECT_EQ(reply.Devices, 3);
  ASSERT_EQ(server.Requests().size(), 1u);
  const std::string raw = server.Requests()[0].raw;
  // The relative path "/fleets/field" is sent under /v1/organizations/ followed by the profile's
  // team.
  EXPECT_TRUE(raw.starts_with("POST /v1/organizations/acme/fleets/field HTTP/1.1\r\n")) << raw;
  EXPECT_TRUE(raw.ends_with("\r\n\r\n{\"count\":null,\"profileVersion\":2}")) << raw;
  EXPECT_NE(raw.find("Authorization: Bearer operator-token\r\n"), std::string::npos) << raw;
}

TEST(DefaultProvisionFlowServices, RequestFailures) {
  const provisionFlowServices services = defaultProvisionFlowServices();
  const Context ctx = Context::Background();
  projectReply reply;
  TestServer refusing(replying(400, R"({"error":"Choose an application bootstrap mode"})"));
  EXPECT_EQ(ErrorOf([&] {
              flowRequest(services, ctx, serviceClient(refusing.Origin()), "GET", "/me", &reply);
            }),
            "request failed (400): Choose an application bootstrap mode");
  // Here "id" is a number where projectReply needs a string, so the reply decodes to a response
  // error instead of a partial result.
  TestServer odd(replying(200, R"({"id":7})"));
  EXPECT_EQ(ErrorOf([&] {
              flowRequest(services, ctx, serviceClient(odd.Origin()), "GET", "/me", &reply);
            }),
            "invalid management response");
  // A run without a client (one from a prepared image) reaches nothing.
  EXPECT_EQ(ErrorOf([&] { flowRequest(services, ctx, op::Client{}, "GET", "/me", &reply); }),
            "invalid management origin");
}

TEST(DefaultProvisionFlowServices, ExternalDrivesAndWritersOfThisBuild) {
  const provisionFlowServices services = defaultProvisionFlowServices();
  // This build provides a media writer but no direct writer, and its inspectDirectNVMe refuses
  // with the not-qualified message.
  EXPECT_FALSE(services.directWriter);
  EXPECT_TRUE(services.mediaWriter);
  EXPECT_EQ(services.unsupported, "");
  EXPECT_EQ(ErrorOf([&] { services.inspectDirectNVMe(Context::Background(), "/dev/disk4"); }),
            "native direct NVMe writer is not qualified on this host");
}

}  // namespace
}  // namespace molv::guided
