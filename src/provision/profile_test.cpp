/*
 * Tests profile validation, effective selections, JSON encoding and private-file reading through
 * table-driven cases. `valid()` builds a schema 2 profile that passes every check, and `current()`
 * turns it into schema 4. Each case applies one change and expects one exact error text, or "(no
 * error)". Because `validate` stops at its first failure, each change is chosen to reach a
 * particular check. The private-file tests write real files under a temporary directory with
 * owner-only permissions, so the private-file check passes unless a test loosens it.
 */
#include "provision/profile.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "core/clock.h"
#include "core/encoding.h"
#include "crypto/sha256.h"
#include "provision/release.h"
#include "provision/testing/fixture.h"
#include "testing/testing.h"

namespace molv::provision {
namespace {

namespace fs = std::filesystem;
using molv::testing::ErrorOf;
using molv::testing::TempDir;
using testing::ManifestJSON;
using testing::SignedRelease;
using testing::TestKey;

// The management origin that both the client and the valid profile's coordinator use, so they
// match exactly.
constexpr const char* kOrigin = "https://api.molvex.test";
constexpr const char* kMismatch =
    "provisioning profile does not match this team, coordinator or supported hardware";
constexpr const char* kTopology = "profile topology/version mismatch";
constexpr const char* kAllowance = "invalid provisioning allowance or release train";
constexpr const char* kTrust = "invalid provisioning public trust";
constexpr const char* kDownload =
    "invalid or expired provisioning download authorization; download a new setup";

// Each accessor keeps one key for the whole run, so signatures made with it verify against the
// profile's keys, while a fresh `TestKey()` serves as "another key".
const TestKey& releaseKey() {
  static const TestKey key;
  return key;
}
const TestKey& platformKey() {
  static const TestKey key;
  return key;
}

op::Client client() { return op::Client{op::Profile{kOrigin, "acme", "", "tok"}}; }

// Schema 2 with no topology, on nanopi-m5 and nvme, so the effective topology is nvme-provisioner.
// The token has four parts of 22 bytes in all, and the one platform key is listed under its own
// digest.
ProvisioningProfile valid() {
  ProvisioningProfile p;
  p.SchemaVersion = 2;
  p.DeviceAllowance = op::deviceAllowance(5);
  p.Organization = "acme";
  p.Fleet = "p1";
  p.Board = "nanopi-m5";
  p.Medium = "nvme";
  p.PlatformReleaseID = std::string(64, 'c');
  p.PlatformVersion = "1.2.3";
  p.Coordinator = kOrigin;
  p.Token = "acme.p1.batch-1.secret";
  p.BatchID = "batch-1";
  p.ReleasePublicKey = releaseKey().PublicBase64();
  p.Artifacts = {"https://registry.molvex.test:5000", TestKey().PublicBase64()};
  p.PlatformPublicKeys = {
      {crypto::Sha256Hex(platformKey().Public()), platformKey().PublicBase64()}};
  return p;
}

// A current (schema 4) profile with an application selection.
ProvisioningProfile current(std::string topology = "nvme-provisioner") {
  // Application mode "none" with no profile train satisfies the train-agreement rule.
  ProvisioningProfile p = valid();
  p.SchemaVersion = 4;
  p.Topology = std::move(topology);
  p.Application = provisionApplication{"none", "", "", std::nullopt};
  return p;
}

using Change = std::function<void(ProvisioningProfile&)>;

// Each case changes one field of a valid profile so that validation stops at a chosen check,
// pinning the order of the checks.
TEST(ProfileValidateTest, ChecksInOrder) {
  const std::string key31 = encoding::Base64Encode(std::string(31, 'k'));
  struct Case {
    std::string name;
    std::function<ProvisioningProfile()> make;
    std::string want;  // "(no error)" when valid
  };
  // Builds a case from a base profile and one change, applied fresh each time the case runs.
  const auto with = [](std::function<ProvisioningProfile()> base, Change change) {
    return [base, change] {
      ProvisioningProfile p = base();
      change(p);
      return p;
    };
  };
  // A schema 4 profile with a download authorization; the allowance is a parameter because any
  // value other than 1 invalidates the authorization.
  const auto authorized = [](std::string token, std::int64_t expires, std::int64_t allowance) {
    return [=] {
      ProvisioningProfile p = current();
      p.DeviceAllowance = op::deviceAllowance(allowance);
      p.DownloadAuthorization = provisionDownloadAuthorization{token, expires};
      return p;
    };
  };
  // Ten minutes ahead, which is far enough that an authorization is still valid when the loop
  // reaches it.
  const std::int64_t later = NowMillis() + 600'000;
  // Tag, organization, fleet and batch with the trailing dot, so appending one more part gives the
  // five-part token. The 301 and 300-byte cases pad this prefix to just over and exactly the
  // limit.
  const std::string dl = std::string(MOLV_TEST_DOWNLOAD_TOKEN_TAG) + ".acme.p1.batch-1.";
  // The boundary pairs (token 256/257 bytes, download token 300/301 bytes, eight/nine platform
  // keys) sit on either side of each limit. The "zz9" case swaps the three-character tag for
  // another and leaves the rest of the token unchanged.
  const Case cases[] = {
      {"schema 2", valid, "(no error)"},
      {"schema 4", [] { return current(); }, "(no error)"},
      {"download authorization", authorized(dl + "s", later, 1), "(no error)"},
      {"download authorization expired", authorized(dl + "s", NowMillis() - 1, 1), kDownload},
      {"download authorization, allowance 2", authorized(dl + "s", later, 2), kDownload},
      {"download token of 301 bytes",
       authorized(dl + std::string(301 - dl.size(), 's'), later, 1),
       kDownload},
      {"download token of 300 bytes",
       authorized(dl + std::string(300 - dl.size(), 's'), later, 1),
       "(no error)"},
      {"download token with another tag",
       authorized("zz9" + dl.substr(3) + "s", later, 1),
       kDownload},
      {"download token of six parts", authorized(dl + "s.t", later, 1), kDownload},
      {"download authorization in schema 3",
       with(authorized(dl + "s", later, 1),
            [](auto& p) {
              // The authorization is checked before topology, so the schema 3 profile reports the
              // download error, not a topology one.
              p.SchemaVersion = 3;
              p.Topology = "nvme-direct";
            }),
       kDownload},
      {"schema 2 with a topology",
       with(valid, [](auto& p) { p.Topology = "sd-runtime"; }),
       kTopology},
      {"schema 3 provisioner",
       with(valid,
            [](auto& p) {
              // Schema 3 admits only nvme-direct, so this fails the topology check before the team
              // check.
              p.SchemaVersion = 3;
              p.Topology = "nvme-provisioner";
            }),
       kTopology},
      {"schema 4 unknown topology", [] { return current("usb"); }, kTopology},
      {"schema 5", with(valid, [](auto& p) { p.SchemaVersion = 5; }), kMismatch},
      {"another team", with(valid, [](auto& p) { p.Organization = "other"; }), kMismatch},
      {"coordinator with a trailing slash",
       with(valid, [](auto& p) { p.Coordinator = std::string(kOrigin) + "/"; }),
       kMismatch},
      {"bad project", with(valid, [](auto& p) { p.Fleet = "P1"; }), kMismatch},
      {"board not in the catalogue",
       with(valid, [](auto& p) { p.Board = "nanopi-m6"; }),
       kMismatch},
      {"pi on nvme as provisioner",
       with([] { return current("nvme-provisioner"); },
            [](auto& p) { p.Board = "raspberry-pi-5"; }),
       kMismatch},
      {"pi on nvme direct",
       with([] { return current("nvme-direct"); }, [](auto& p) { p.Board = "raspberry-pi-5"; }),
       "(no error)"},
      {"sd as provisioner",
       with([] { return current("nvme-provisioner"); }, [](auto& p) { p.Medium = "sd"; }),
       kMismatch},
      {"schema 2 on sd", with(valid, [](auto& p) { p.Medium = "sd"; }), "(no error)"},
      {"release id in upper case",
       with(valid, [](auto& p) { p.PlatformReleaseID = std::string(64, 'C'); }),
       kMismatch},
      {"token of five parts", with(valid, [](auto& p) { p.Token += ".x"; }), kMismatch},
      {"token of another batch", with(valid, [](auto& p) { p.BatchID = "batch-2"; }), kMismatch},
      {"token of 257 bytes",
       with(valid, [](auto& p) { p.Token = "acme.p1.batch-1." + std::string(241, 's'); }),
       kMismatch},
      {"token of 256 bytes",
       with(valid, [](auto& p) { p.Token = "acme.p1.batch-1." + std::string(240, 's'); }),
       "(no error)"},
      {"schema 1 without allowance",
       with(valid,
            [](auto& p) {
              // Schema 1 skips the allowance check, so an unset allowance passes here but fails in
              // the schema 2 case below.
              p.SchemaVersion = 1;
              p.DeviceAllowance = op::deviceAllowance();
            }),
       "(no error)"},
      {"schema 2 without allowance",
       with(valid, [](auto& p) { p.DeviceAllowance = op::deviceAllowance(); }),
       kAllowance},
      {"unlimited",
       with(valid, [](auto& p) { p.DeviceAllowance = op::deviceAllowance(-1); }),
       "(no error)"},
      {"bad train", with(valid, [](auto& p) { p.ReleaseTrain = "Stable"; }), kAllowance},
      {"registry over http",
       with(valid, [](auto& p) { p.Artifacts.Origin = "http://registry.molvex.test"; }),
       "management requires HTTPS except on loopback"},
      {"registry with a path",
       with(valid, [](auto& p) { p.Artifacts.Origin = "https://registry.molvex.test/v2"; }),
       "invalid management origin"},
      {"release key of 31 bytes",
       with(valid, [=](auto& p) { p.ReleasePublicKey = key31; }),
       kTrust},
      {"device key with unused bits set",
       with(valid,
            [](auto& p) {
              // Changing the last data character of the 44-character encoding is expected to leave
              // an encoding that strict decoding refuses, so the key counts as invalid trust.
              std::string k = p.Artifacts.PublicKey;
              k[42] = k[42] == 'A' ? 'B' : static_cast<char>(k[42] + 1);
              p.Artifacts.PublicKey = k;
            }),
       kTrust},
      {"hardware in schema 3",
       with(valid,
            [](auto& p) {
              // The hardware check sits after the trust checks, so the profile must otherwise pass
              // for this message to appear.
              p.SchemaVersion = 3;
              p.Topology = "nvme-direct";
              p.Hardware = protocol::HardwareSelection{};
            }),
       "hardware selection requires a current profile"},
      {"boot splash in schema 2",
       with(valid, [](auto& p) { p.BootSplash = protocol::Release{}; }),
       "boot splash requires a current provisioning profile"},
      {"boot splash signed by another key",
       with([] { return current(); },
            [](auto& p) { p.BootSplash = SignedRelease(TestKey(), ManifestJSON(9, true)); }),
       "invalid release signature"},
      {"boot splash",
       with([] { return current(); },
            [](auto& p) { p.BootSplash = SignedRelease(releaseKey(), ManifestJSON(9, true)); }),
       "(no error)"},
      {"schema 4 without application",
       with([] { return current(); }, [](auto& p) { p.Application.reset(); }),
       "application startup selection required"},
      {"application train without profile train",
       with([] { return current(); },
            [](auto& p) {
              // The application names a train while the profile has none, so the two disagree.
              p.Application = provisionApplication{"train", "stable", "", {}};
            }),
       "application selection and train disagree"},
      {"profile train without application train",
       with([] { return current(); }, [](auto& p) { p.ReleaseTrain = "stable"; }),
       "application selection and train disagree"},
      {"trains differ",
       with([] { return current(); },
            [](auto& p) {
              // Both sides have a train, but with different names.
              p.Application = provisionApplication{"train", "stable", "", {}};
              p.ReleaseTrain = "beta";
            }),
       "application selection and train disagree"},
      {"trains agree",
       with([] { return current(); },
            [](auto& p) {
              // The two trains match, so validation succeeds.
              p.Application = provisionApplication{"train", "stable", "", {}};
              p.ReleaseTrain = "stable";
            }),
       "(no error)"},
      {"application in schema 2",
       with(valid,
            [](auto& p) {
              // An application member is refused outside schema 4 even when it selects nothing.
              p.Application = provisionApplication{"none", "", "", {}};
            }),
       "application selection requires profile version 4"},
      {"no platform keys",
       with(valid, [](auto& p) { p.PlatformPublicKeys.clear(); }),
       "platform publication trust required"},
      {"nine platform keys",
       with(valid,
            [](auto& p) {
              // The valid profile already has one key, so adding eight gives nine, one over the
              // limit.
              for (int i = 0; i < 8; ++i) {
                TestKey k;
                p.PlatformPublicKeys[crypto::Sha256Hex(k.Public())] = k.PublicBase64();
              }
            }),
       "platform publication trust required"},
      {"eight platform keys",
       with(valid,
            [](auto& p) {
              // One key plus seven gives eight, exactly the limit.
              for (int i = 0; i < 7; ++i) {
                TestKey k;
                p.PlatformPublicKeys[crypto::Sha256Hex(k.Public())] = k.PublicBase64();
              }
            }),
       "(no error)"},
      {"key ID in upper case",
       with(valid,
            [](auto& p) {
              // The digest is taken in upper case, so it no longer equals the exact output of
              // `Sha256Hex`.
              std::string id = crypto::Sha256Hex(platformKey().Public());
              for (auto& c : id) c = static_cast<char>(std::toupper(c));
              p.PlatformPublicKeys = {{id, platformKey().PublicBase64()}};
            }),
       "invalid platform publication trust"},
      {"key ID of another key",
       with(valid,
            [](auto& p) {
              // A well-formed digest that belongs to no listed key.
              p.PlatformPublicKeys = {{std::string(64, 'a'), platformKey().PublicBase64()}};
            }),
       "invalid platform publication trust"},
  };
  // `ErrorOf` yields the thrown message, or "(no error)", compared exactly.
  for (const auto& c : cases) {
    const ProvisioningProfile p = c.make();
    EXPECT_EQ(ErrorOf([&] { p.validate(client()); }), c.want) << c.name;
  }
}

// Exercises `provisionApplication::validate` on its own with the release key and the nanopi-m5
// board.
TEST(ProfileValidateTest, ApplicationSelections) {
  const auto release = SignedRelease(releaseKey(), ManifestJSON(9, false));
  const std::string fixed = "a fixed published application version is required";
  struct Case {
    provisionApplication app;
    std::string want;
  };
  // The 80 and 81-character versions bracket the length limit. A preload may carry a well-formed
  // train where version may not, and a release signed by a fresh key fails signature verification.
  const Case cases[] = {
      {{"train", "stable", "", {}}, "(no error)"},
      {{"train", "Stable", "", {}}, "invalid first-connection application train"},
      {{"train", "stable", "1.0", {}}, "invalid first-connection application train"},
      {{"train", "stable", "", release}, "invalid first-connection application train"},
      {{"version", "", "1.0", release}, "(no error)"},
      {{"version", "", std::string(80, 'v'), release}, "(no error)"},
      {{"version", "", std::string(81, 'v'), release}, fixed},
      {{"version", "", "", release}, fixed},
      {{"version", "", "1.0", {}}, fixed},
      {{"version", "stable", "1.0", release}, fixed},
      {{"preload", "stable", "1.0", release}, "(no error)"},
      {{"preload", "Stable", "1.0", release}, fixed},
      {{"version", "", "1.0", SignedRelease(TestKey(), ManifestJSON(9, false))},
       "invalid release signature"},
      {{"none", "", "", {}}, "(no error)"},
      {{"none", "", "", protocol::Release{}}, "invalid empty application selection"},
      {{"none", "x", "", {}}, "invalid empty application selection"},
      {{"latest", "", "", {}}, "choose train, version, preload or none for application startup"},
      {{"", "", "", {}}, "choose train, version, preload or none for application startup"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ErrorOf([&] { c.app.validate(releaseKey().PublicBase64(), "nanopi-m5"); }), c.want)
        << c.app.Mode << " " << c.app.Train << " " << c.app.Version.size();
  }
  // A release key that is not strict base64 must fail before verification; only the presence of an
  // error is checked, not its text.
  EXPECT_NE(ErrorOf([&] {
              provisionApplication{"version", "", "1.0", release}.validate("!!", "nanopi-m5");
            }),
            "(no error)");
}

// Shows the fallback order: application member, then release train, then none. The topology
// follows the medium until schema 3 makes the member authoritative.
TEST(ProfileTest, EffectiveSelectionAndTopology) {
  ProvisioningProfile p = valid();
  EXPECT_EQ(p.effectiveApplication().Mode, "none");
  p.ReleaseTrain = "stable";
  EXPECT_EQ(p.effectiveApplication().Mode, "train");
  EXPECT_EQ(p.effectiveApplication().Train, "stable");
  p.Application = provisionApplication{"version", "", "2.0", {}};
  EXPECT_EQ(p.effectiveApplication().Version, "2.0");
  EXPECT_EQ(p.effectiveTopology(), "nvme-provisioner");
  p.Medium = "sd";
  EXPECT_EQ(p.effectiveTopology(), "sd-runtime");
  p.SchemaVersion = 3;
  p.Topology = "nvme-direct";
  EXPECT_EQ(p.effectiveTopology(), "nvme-direct");
}

// Fields are written in declaration order. Empty optional members marked omit-empty are left out,
// and expiresAt, which is not marked, is written as null.
TEST(ProfileTest, WrittenInOrderWithNullExpiry) {
  ProvisioningProfile p = valid();
  p.PlatformPublicKeys = {{"k", "v"}};
  p.Artifacts = {"https://r", "pk"};
  p.ReleasePublicKey = "rk";
  EXPECT_EQ(json::Encode(p),
            R"({"schemaVersion":2,"deviceAllowance":5,"organization":"acme","fleet":"p1",)"
            R"("board":"nanopi-m5","medium":"nvme","platformReleaseId":")" +
                std::string(64, 'c') +
                R"(","platformVersion":"1.2.3","coordinator":"https://api.molvex.test",)"
                R"("token":"acme.p1.batch-1.secret","expiresAt":null,"batchId":"batch-1",)"
                R"("releasePublicKey":"rk","artifacts":{"origin":"https://r","publicKey":"pk"},)"
                R"("platformPublicKeys":{"k":"v"}})");
  // An unlimited allowance encodes as null, and encoding does not validate, so a schema 2 profile
  // with a topology still writes it.
  p.ExpiresAt = 1700000000000;
  p.DeviceAllowance = op::deviceAllowance(-1);
  p.ReleaseTrain = "stable";
  p.Topology = "sd-runtime";
  const std::string text = json::Encode(p);
  EXPECT_NE(text.find(R"("topology":"sd-runtime","schemaVersion":2,"deviceAllowance":null,)"
                      R"("releaseTrain":"stable",)"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("expiresAt":1700000000000,)"), std::string::npos);
}

// Writes files with owner-only permissions so that the private-file check passes unless a test
// loosens it.
struct PrivateJSONTest : ::testing::Test {
  TempDir tmp{"molv-private"};
  std::string write(const std::string& name, const std::string& text) {
    const std::string path = tmp.File(name);
    std::ofstream(path, std::ios::binary) << text;
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
    return path;
  }
  std::string read(const std::string& path) {
    return ErrorOf([&] {
      ProvisioningProfile p;
      privateJSON(path, p);
    });
  }
};

// Covers the size bound, trailing values, unknown members at any depth, wrong types and empty
// input, then a full round trip.
TEST_F(PrivateJSONTest, StrictAndBounded) {
  const std::string good = json::Encode(valid());
  // White space pads a document to an exact size.
  const auto sized = [&](std::size_t n) { return good + std::string(n - good.size(), ' '); };
  const std::string invalid = "invalid private provisioning JSON";
  const std::string trailing = "trailing or oversized private provisioning JSON";
  struct Case {
    std::string name, text, want;
  };
  const Case cases[] = {
      {"a saved profile", good + "\n", "(no error)"},
      {"exactly 256 KiB", sized(262144), "(no error)"},
      {"one byte more", sized(262145), "private provisioning JSON exceeds 256 KiB"},
      {"two values", good + good, trailing},
      {"an unknown member", "{\"extra\":1," + good.substr(1), invalid},
      {"an unknown member deeper",
       good.substr(0, good.size() - 1) + R"(,"artifacts":{"origin":"x","publicKey":"y","z":1}})",
       invalid},
      {"a member of another type", R"({"schemaVersion":"2"})", invalid},
      {"not JSON", "{", invalid},
      {"empty", "", invalid},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read(write("p.json", c.text)), c.want) << c.name;
    // The file is removed so that each case writes a fresh one.
    fs::remove(tmp.File("p.json"));
  }
  // Decoding and re-encoding must reproduce the same text, so no member is lost or reordered.
  ProvisioningProfile back;
  privateJSON(write("good.json", good), back);
  EXPECT_EQ(json::Encode(back), good);
}

// A group-readable file fails without the "invalid private" text, which shows the private-file
// check runs before decoding.
TEST_F(PrivateJSONTest, PrivateFileChecksComeFirst) {
  const std::string path = write("open.json", "{}");
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_NE(read(path), "(no error)");
  EXPECT_EQ(read(path).find("invalid private"), std::string::npos);
  // A symbolic link to a valid profile is refused as not a regular file.
  fs::create_symlink(write("real.json", json::Encode(valid())), tmp.File("link.json"));
  EXPECT_EQ(read(tmp.File("link.json")), "private regular file required");
  // A missing file's message carries the system error text.
  EXPECT_NE(read(tmp.File("missing.json")).find("no such file or directory"), std::string::npos);
}

// Per the expected texts, `checkSetupManifestVersions` refuses a boot splash or hardware manifest
// whose version the release's provisioning capabilities do not list. It also verifies the
// signature on the hardware release.
TEST(SetupManifestVersionsTest, BootSplashAndHardwareNeedTheirVersions) {
  const auto withVersions = [](std::optional<std::vector<std::int64_t>> versions) {
    provisionRelease r;
    if (versions) {
      r.Provisioning = provisionReleaseCapabilities{};
      r.Provisioning->ApplicationManifestVersions = *versions;
    }
    return r;
  };
  // The boot splash built with 9 passes when the list holds 8 and 9, and fails when the release
  // has no capabilities at all.
  ProvisioningProfile splash = current();
  splash.BootSplash = SignedRelease(releaseKey(), ManifestJSON(9, true));
  EXPECT_EQ(ErrorOf([&] {
              checkSetupManifestVersions(splash, withVersions({{8, 9}}));
            }),
            "(no error)");
  EXPECT_EQ(ErrorOf([&] { checkSetupManifestVersions(splash, withVersions(std::nullopt)); }),
            "select a signed OS image supporting boot splash provisioning");

  // A hardware release built with 9 needs 9 listed; a list of only 8 is refused.
  ProvisioningProfile hardware = current();
  hardware.Hardware =
      protocol::HardwareSelection{SignedRelease(releaseKey(), ManifestJSON(9, false)), {}};
  EXPECT_EQ(ErrorOf([&] { checkSetupManifestVersions(hardware, withVersions({{8}})); }),
            "select a signed OS image supporting the signed hardware manifest");
  EXPECT_EQ(ErrorOf([&] { checkSetupManifestVersions(hardware, withVersions({{9}})); }),
            "(no error)");
  // A hardware release built with 8 is accepted even with no capabilities listed.
  hardware.Hardware->Release = SignedRelease(releaseKey(), ManifestJSON(8, false));
  EXPECT_EQ(ErrorOf([&] { checkSetupManifestVersions(hardware, withVersions(std::nullopt)); }),
            "(no error)");
  // Signed by a fresh key, the hardware release fails on its signature although 9 is listed.
  hardware.Hardware->Release = SignedRelease(TestKey(), ManifestJSON(9, false));
  EXPECT_EQ(ErrorOf([&] { checkSetupManifestVersions(hardware, withVersions({{9}})); }),
            "invalid release signature");
}

}  // namespace
}  // namespace molv::provision
