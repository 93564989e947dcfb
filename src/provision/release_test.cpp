/*
 * Tests that checkedProvisionRelease proves a platform release in a fixed order: the team's
 * release record, the artifact capability grant, the OCI manifest named by digest, and then its
 * configuration blob. Each test builds a fresh Publication fixture that serves a consistent
 * release. It then changes one piece of the fixture or of the profile and compares the result to
 * an expected error text; ErrorOf yields "(no error)" on success. The helpers rewrite the
 * fixture's bytes and then refresh its digest and record, so a test breaks only the link it names.
 */
#include "provision/release.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/encoding.h"
#include "crypto/sha256.h"
#include "provision/testing/fixture.h"
#include "testing/testing.h"

namespace molv::provision {
namespace {

using molv::testing::ErrorOf;
using testing::HTTPReply;
using testing::Publication;

// Refusal texts shared by several cases below; the other expected texts are written inline.
constexpr const char* kAuthority = "platform artifact authority changed";
constexpr const char* kManifest = "platform OCI manifest verification failed";
constexpr const char* kPublication = "signed platform publication verification failed";
constexpr const char* kMetadata = "platform metadata differs from immutable identity";

// Replaces every occurrence and resumes the search after the inserted text, so a `to` that
// contains `from` is not matched again. For example, replaceAll("aa", "a", "ab") finds 0, gives
// "aba", resumes at 2 and returns "abab".
std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

// Runs the whole check and returns its error text, or "(no error)" when it completes; the
// one-argument form checks against the publication's own profile.
std::string check(Publication& pub, const ProvisioningProfile& profile) {
  return ErrorOf([&] { checkedProvisionRelease(Context::Background(), pub.Client(), profile); });
}
std::string check(Publication& pub) { return check(pub, pub.Profile()); }

// A manifest of exactly size bytes (white space inside the object), published in the record.
void padManifest(Publication& pub, std::size_t size) {
  std::string m = pub.manifest;
  // The spaces go right after the opening brace, so the JSON keeps its meaning while its length
  // grows; size must not be below the current length. The digest and record are refreshed so that
  // only the size is under test.
  m.insert(1, std::string(size - m.size(), ' '));
  pub.manifest = m;
  pub.manifestDigest = crypto::Sha256Hex(m);
  pub.RefreshRecord();
}

// The configuration replaced by bytes of the caller's, named in a new manifest.
void replaceConfiguration(Publication& pub, const std::string& bytes, std::int64_t size) {
  // The blob is stored under the digest of the bytes it holds, so the manifest's digest matches
  // them; only the declared size may disagree with the bytes, and the length cases below vary it.
  const std::string digest = "sha256:" + crypto::Sha256Hex(bytes);
  pub.blobs[digest] = bytes;
  pub.manifest = R"({"config":{"digest":")" + digest + R"(","size":)" + std::to_string(size) + "}}";
  pub.manifestDigest = crypto::Sha256Hex(pub.manifest);
  pub.RefreshRecord();
}

TEST(CheckedReleaseTest, ProvesTheChainInOrder) {
  Publication pub;
  // Success path: the record ID, the version, the single base file's SHA-256 and the registry
  // token all come back from the fixture's data.
  const auto checked = checkedProvisionRelease(Context::Background(), pub.Client(), pub.Profile());
  EXPECT_EQ(checked.Record.ID, pub.releaseID);
  EXPECT_EQ(checked.Release.Version, "1.2.3");
  ASSERT_EQ(checked.Release.Files.size(), 1u);
  EXPECT_EQ(checked.Release.Files[0].Sha256, crypto::Sha256Hex(pub.base));
  EXPECT_EQ(checked.Grant.Token, pub.grantToken);
  EXPECT_TRUE(checked.Grant.Renew);

  const auto seen = pub.Requests();
  // Exactly four requests go out, in order: record, capability, manifest by digest and
  // configuration blob. The first carries the operator token and the registry ones carry the
  // granted token.
  ASSERT_EQ(seen.size(), 4u);
  const std::string team = "/v1/organizations/acme/platform-releases/" + pub.releaseID;
  EXPECT_EQ(seen[0].method + " " + seen[0].target, "GET " + team);
  EXPECT_EQ(seen[1].method + " " + seen[1].target, "POST " + team + "/artifact-capability");
  EXPECT_EQ(seen[2].target,
            "/v2/acme/platform-os-nanopi-m5-nvme/manifests/sha256:" + pub.manifestDigest);
  EXPECT_EQ(seen[2].authorization, "Bearer registry-token");
  // 42 is the length of the blob path prefix; the digest after it is not compared.
  EXPECT_EQ(seen[3].target.substr(0, 42), "/v2/acme/platform-os-nanopi-m5-nvme/blobs/");
  EXPECT_EQ(seen[0].authorization, std::string("Bearer ") + Publication::kToken);
}

TEST(CheckedReleaseTest, Refusals) {
  struct Case {
    std::string name;
    std::function<void(Publication&, ProvisioningProfile&)> change;
    std::string want;
  };
  // Each case changes one thing and names the exact refusal text it expects, so failing for
  // another reason does not pass.
  const Case cases[] = {
      {"id in upper case",
       [](Publication& p, ProvisioningProfile&) {
         // The record's ID becomes 64 hex digits of another value, and its first four digits are
         // then upper-cased.
         p.recordJSON = replaceAll(p.recordJSON,
                                   R"("id":")" + p.releaseID,
                                   R"("id":")" + encoding::HexEncode(std::string(32, '\xAB')));
         p.recordJSON = replaceAll(p.recordJSON, R"("id":"abab)", R"("id":"ABAB)");
       },
       "platform release identity changed"},
      {"other version",
       [](Publication&, ProvisioningProfile& f) { f.PlatformVersion = "1.2.4"; },
       "platform profile changed"},
      {"compatibility of another medium",
       [](Publication& p, ProvisioningProfile& f) {
         // The release now claims SD compatibility and is republished under a new ID that the
         // profile adopts. The identity therefore matches, while the compatibility no longer fits
         // the NVMe profile.
         p.releaseJSON = replaceAll(p.releaseJSON, "nanopi-m5-nvme-v1", "nanopi-m5-sd-v1");
         p.Publish();
         f.PlatformReleaseID = p.releaseID;
       },
       "platform profile changed"},
      {"grant for another repository",
       [](Publication& p, ProvisioningProfile&) {
         // A grant naming another repository or origin is refused as a change of authority.
         p.grantReplies = {replaceAll(
             p.grantReplies[0], "platform-os-nanopi-m5-nvme", "platform-os-nanopi-m5-sd")};
       },
       kAuthority},
      {"grant for another origin",
       [](Publication& p, ProvisioningProfile&) {
         p.grantReplies = {replaceAll(p.grantReplies[0], "127.0.0.1", "localhost")};
       },
       kAuthority},
      {"image with 65 digits",
       [](Publication& p, ProvisioningProfile&) {
         // A 65th digit is appended to the manifest digest in the record's image reference.
         p.recordJSON = replaceAll(p.recordJSON, p.manifestDigest, p.manifestDigest + "0");
       },
       kAuthority},
      {"image without the port",
       [](Publication& p, ProvisioningProfile&) {
         // origin.substr(rfind(':')) keeps ":PORT", so the image reference is rewritten to name
         // the host without its port.
         const std::string origin = p.Origin();
         const std::string port = origin.substr(origin.rfind(':'));
         p.recordJSON = replaceAll(p.recordJSON, "127.0.0.1" + port + "/", "127.0.0.1/");
       },
       kAuthority},
      {"manifest of other bytes",
       [](Publication& p, ProvisioningProfile&) {
         // The registry serves the manifest with one trailing space, so its bytes no longer hash
         // to the digest they were requested by.
         p.overrides["/v2/acme/platform-os-nanopi-m5-nvme/manifests/sha256:" + p.manifestDigest] = {
             {HTTPReply(200, p.manifest + " ")}};
       },
       kManifest},
      {"manifest of 131,073 bytes",
       [](Publication& p, ProvisioningProfile&) { padManifest(p, 131073); },
       kManifest},
      {"manifest not found",
       [](Publication& p, ProvisioningProfile&) {
         p.overrides["/v2/acme/platform-os-nanopi-m5-nvme/manifests/sha256:" + p.manifestDigest] = {
             {HTTPReply(404, "{}")}};
       },
       "platform artifact request failed (404)"},
      {"unknown key ID",
       [](Publication& p, ProvisioningProfile& f) {
         // The profile trusts the release key only under an ID computed from a different key, so
         // the publication's key ID is not found.
         f.PlatformPublicKeys = {
             {crypto::Sha256Hex(testing::TestKey().Public()), p.releaseKey.PublicBase64()}};
       },
       kPublication},
      {"signature over the decoded payload",
       [](Publication& p, ProvisioningProfile&) {
         // A signature over the domain text, a NUL and the release JSON, made with the platform
         // key, is spliced into the configuration's signature value. 13 is the length of
         // "signature":" with its quotes. The test expects this signature to be refused.
         const std::string sig = encoding::Base64Encode(
             p.platformKey.Sign(std::string("molvex-platform-release-v1") + '\0' + p.releaseJSON));
         const auto at = p.configuration.find(R"("signature":")") + 13;
         std::string config = p.configuration;
         config.replace(at, config.find('"', at) - at, sig);
         replaceConfiguration(p, config, static_cast<std::int64_t>(config.size()));
       },
       kPublication},
      {"payload with an extra member",
       [](Publication& p, ProvisioningProfile&) {
         const std::string signedDoc = p.releaseJSON;
         // The record's release JSON gains a member that the signed document lacks; unlike the
         // reordering in PayloadMatchesStructurally, this is refused.
         p.releaseJSON = replaceAll(p.releaseJSON, R"({"version")", R"({"extra":1,"version")");
         p.RefreshRecord();
         (void)signedDoc;
       },
       kPublication},
      {"configuration length 0",
       [](Publication& p, ProvisioningProfile&) { replaceConfiguration(p, p.configuration, 0); },
       "invalid platform metadata length"},
      {"configuration length 131,073",
       [](Publication& p, ProvisioningProfile&) {
         // Declared sizes of 0 and 131073 are refused for the length alone, with the configuration
         // bytes unchanged.
         replaceConfiguration(p, p.configuration, 131073);
       },
       "invalid platform metadata length"},
      {"configuration one byte short of its size",
       [](Publication& p, ProvisioningProfile&) {
         // Declared sizes one above and one below the real byte count are refused as a metadata
         // mismatch.
         replaceConfiguration(
             p, p.configuration, static_cast<std::int64_t>(p.configuration.size()) + 1);
       },
       kMetadata},
      {"configuration longer than its size",
       [](Publication& p, ProvisioningProfile&) {
         replaceConfiguration(
             p, p.configuration, static_cast<std::int64_t>(p.configuration.size()) - 1);
       },
       kMetadata},
  };
  // A fresh fixture and profile for each case keep one case's change from reaching the next.
  for (const auto& c : cases) {
    Publication pub;
    ProvisioningProfile profile = pub.Profile();
    c.change(pub, profile);
    EXPECT_EQ(check(pub, profile), c.want) << c.name;
  }
}

TEST(CheckedReleaseTest, PayloadMatchesStructurally) {
  Publication pub;
  const std::string recordDoc = pub.releaseJSON;
  // The signed document has its members in another order and 1.0 where the record says 1.
  std::string signedDoc = replaceAll(recordDoc, R"("schemaVersion":1,)", "");
  signedDoc = replaceAll(signedDoc,
                         R"("applicationManifestVersions":[9]})",
                         R"("applicationManifestVersions":[9.0],"schemaVersion":1.0})");
  // Guards that the rewrite took effect, so the test cannot pass on identical documents.
  ASSERT_NE(signedDoc, recordDoc);
  // The altered document is published and signed, and the profile comes from that publication. The
  // record then gets the original bytes back, so the record and the signed payload differ only in
  // member order and number spelling.
  pub.releaseJSON = signedDoc;
  pub.Publish();
  ProvisioningProfile profile = pub.Profile();
  pub.releaseJSON = recordDoc;
  pub.RefreshRecord();
  EXPECT_EQ(check(pub, profile), "(no error)");
}

TEST(CheckedReleaseTest, ManifestAtTheBound) {
  Publication pub;
  // 131072 bytes is accepted; together with the 131073-byte case in Refusals, this pins the
  // manifest bound.
  padManifest(pub, 131072);
  EXPECT_EQ(check(pub), "(no error)");
}

TEST(CheckedReleaseTest, RedirectRefused) {
  Publication pub;
  // A 302 answer in place of the manifest must be refused, not followed; the error names the URL
  // it would have fetched.
  pub.overrides["/v2/acme/platform-os-nanopi-m5-nvme/manifests/sha256:" + pub.manifestDigest] = {
      {molv::testing::TestServer::Response(
          302, "Found", {{"Location", "http://127.0.0.1:9/x"}}, "")}};
  EXPECT_EQ(check(pub), R"(Get "http://127.0.0.1:9/x": artifact redirect refused)");
}

TEST(CheckedReleaseTest, RenewalKeepsTheAuthority) {
  Publication pub;
  const std::string first = pub.grantReplies[0];
  // Three grant replies: the initial grant, a renewal with a new token, and then one naming
  // another origin.
  pub.grantReplies = {first,
                      replaceAll(first, "registry-token", "second-token"),
                      replaceAll(first, "127.0.0.1", "localhost")};
  const auto checked = checkedProvisionRelease(Context::Background(), pub.Client(), pub.Profile());
  // A renewed grant has no renewal of its own, while the original grant can renew again. That
  // second renewal reads the third reply and is refused as a change of authority, so three grants
  // were issued in all.
  const auto renewed = checked.Grant.Renew(Context::Background());
  EXPECT_EQ(renewed.Token, "second-token");
  EXPECT_FALSE(renewed.Renew);
  EXPECT_EQ(ErrorOf([&] { checked.Grant.Renew(Context::Background()); }), kAuthority);
  EXPECT_EQ(pub.GrantsIssued(), 3);
}

}  // namespace
}  // namespace molv::provision
