/*
 * Tests the registry reads against a local test server. It covers identity checks that reject
 * before any request reaches the server, the exact request line and headers for manifests and
 * blobs, the size bounds and digest match of metadata reads, and the error for a non-200 status.
 */
#include "registry/registry.h"

#include <gtest/gtest.h>

#include <string>

#include "crypto/sha256.h"
#include "testing/http_server.h"
#include "testing/testing.h"

namespace molv::registry {
namespace {

using molv::testing::ErrorOf;
using molv::testing::Reply;
using molv::testing::TestServer;

// A well-formed digest: "sha256:" and 64 lower-case hex digits.
const std::string kDigest = "sha256:" + std::string(64, 'a');

TEST(RegistryGetTest, RefusesBadIdentitiesBeforeSending) {
  TestServer server(
      [](const std::string&) { return Reply{TestServer::Response(200, "OK", {}, "")}; });
  struct Case {
    std::string origin, repository, kind, reference, want;
  };
  const std::string o = server.Origin();
  const std::string bad = "invalid platform registry identity";
  // Origin faults come from the origin check with their own messages; every other case breaks one
  // rule of the digest, repository or kind and expects the single identity error.
  const Case cases[] = {
      {o + "/", "acme/os", "blobs", kDigest, "invalid management origin"},
      {"http://registry.example",
       "acme/os",
       "blobs",
       kDigest,
       "management requires HTTPS except on loopback"},
      {o, "acme/os", "blobs", "sha256:" + std::string(64, 'A'), bad},
      {o, "acme/os", "blobs", "sha256:" + std::string(63, 'a'), bad},
      {o, "acme/os", "blobs", std::string(64, 'a'), bad},
      {o, "acme", "blobs", kDigest, bad},
      {o, "acme/os/x", "blobs", kDigest, bad},
      {o, "Acme/os", "blobs", kDigest, bad},
      {o, "acme/" + std::string(49, 'o'), "blobs", kDigest, bad},
      {o, "acme/os", "tags", kDigest, bad},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ErrorOf([&] {
                registryGet(
                    Context::Background(), c.origin, c.repository, c.kind, c.reference, "t");
              }),
              c.want)
        << c.origin << " " << c.repository << " " << c.kind << " " << c.reference;
  }
  // The server would answer 200, so an empty request log proves every case was refused before
  // sending.
  EXPECT_EQ(server.Requests().size(), 0u);
}

TEST(RegistryGetTest, SendsTheReadByDigest) {
  struct Case {
    std::string kind;
    std::string accept;  // empty: no Accept header
  };
  const Case cases[] = {
      {"manifests", "application/vnd.oci.image.manifest.v1+json"},
      {"blobs", ""},
  };
  for (const auto& c : cases) {
    TestServer server(
        [](const std::string&) { return Reply{TestServer::Response(200, "OK", {}, "x")}; });
    auto response = registryGet(Context::Background(),
                                server.Origin(),
                                "acme/platform-os-" + std::string(36, 'b'),
                                c.kind,
                                kDigest,
                                "tok");
    // The body is left to the caller, so the test reads it through the returned response.
    EXPECT_EQ(response.ReadBody(10).bytes, "x");
    const std::string raw = server.Requests().at(0).raw;
    EXPECT_EQ(raw.substr(0, raw.find("\r\n")),
              "GET /v2/acme/platform-os-" + std::string(36, 'b') + "/" + c.kind + "/" + kDigest +
                  " HTTP/1.1");
    EXPECT_NE(raw.find("\r\nAuthorization: Bearer tok\r\n"), std::string::npos) << c.kind;
    // Manifests must carry the OCI manifest media type as Accept; blobs carry no Accept header at
    // all.
    const auto at = raw.find("\r\nAccept: ");
    if (c.accept.empty()) {
      EXPECT_EQ(at, std::string::npos) << raw;
    } else {
      EXPECT_NE(raw.find("\r\nAccept: " + c.accept + "\r\n"), std::string::npos) << raw;
    }
  }
}

TEST(RegistryMetadataTest, LengthBoundsAndIdentity) {
  // Captured by reference, so each case changes what the server serves without restarting it.
  std::string body;
  TestServer server(
      [&](const std::string&) { return Reply{TestServer::Response(200, "OK", {}, body)}; });
  const Access grant{server.Origin(), "acme/os", "tok"};
  struct Case {
    std::size_t served;
    std::int64_t size;
    std::string want;  // empty: the bytes come back
  };
  const std::string differs = "platform metadata differs from immutable identity";
  // Sizes 0 and 131073 fall outside 1 to 131072 and fail before any request; 100 served for 101 is
  // too short and 101 served for 100 is too long, and both are reported as a difference from the
  // identity.
  const Case cases[] = {
      {1, 0, "invalid platform metadata length"},
      {1, 1, ""},
      {131072, 131072, ""},
      {131073, 131073, "invalid platform metadata length"},
      {100, 101, differs},
      {101, 100, differs},
  };
  for (const auto& c : cases) {
    body = std::string(c.served, 'm');
    // The digest covers only the first size bytes, so a failure in the mismatched cases comes from
    // the length, not the hash.
    const std::string digest =
        "sha256:" + crypto::Sha256Hex(body.substr(0, static_cast<std::size_t>(c.size)));
    std::string got;
    const std::string err = ErrorOf(
        [&] { got = registryMetadata(Context::Background(), "blobs", digest, c.size, grant); });
    if (c.want.empty()) {
      EXPECT_EQ(err, "(no error)") << c.size;
      EXPECT_EQ(got, body) << c.size;
    } else {
      EXPECT_EQ(err, c.want) << c.served << " for " << c.size;
    }
  }
  // Right length, wrong digest: three bytes whose hash is not kDigest.
  body = "abc";
  EXPECT_EQ(ErrorOf([&] { registryMetadata(Context::Background(), "blobs", kDigest, 3, grant); }),
            differs);
}

TEST(RegistryGetTest, StatusesOtherThan200) {
  TestServer server(
      [](const std::string&) { return Reply{TestServer::Response(404, "Not Found", {}, "{}")}; });
  EXPECT_EQ(ErrorOf([&] {
              registryGet(Context::Background(), server.Origin(), "acme/os", "blobs", kDigest, "t");
            }),
            "platform artifact request failed (404)");
}

}  // namespace
}  // namespace molv::registry
