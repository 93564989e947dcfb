/*
 * Tests prepareApplication and appendApplication against one loopback server that answers both the
 * grant route and registry v2 paths. PrepareTest builds a profile whose signed manifest names one
 * image twice, a release that offers the tail preload format and the image length, and a grant
 * reply read from expiresAt_ at call time. Each test changes one of these and checks the bundle,
 * progress text, grant count and order, or the exact refusal text. AppendTest writes an installer
 * image of a chosen length and a bundle, then checks placement, the returned digest and refusals.
 * Service logs every request path and grant body under one mutex, so tests can check what was
 * asked and in what order.
 */
#include "provision/application.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/json.h"
#include "crypto/sha256.h"
#include "platform/file.h"
#include "privatefile/file.h"
#include "provisionapp/testing/image.h"
#include "provisionapp/testing/release.h"
#include "testing/http_server.h"
#include "testing/testing.h"

namespace molv::provision {
namespace {

using ::molv::testing::ErrorOf;
using molv::testing::Reply;
using molv::testing::TestServer;
using provisionapp::testing::digestOf;
using provisionapp::testing::Image;
using provisionapp::testing::makeImage;

// 1 MiB is both the image length the release configuration announces and the offset every
// AppendTest descriptor carries, so prepared bundles must start exactly here.
constexpr std::int64_t kImageBytes = 1 << 20;

// One loopback server as both the management service (grant route) and the registry.
class Service {
 public:
  // Members are built in declaration order, so the mutex and maps that answer uses exist before
  // server_ is constructed last.
  Service() : server_([this](const std::string& raw) { return answer(raw); }) {}

  std::string Origin() const { return server_.Origin(); }
  std::string Host() const { return Origin().substr(7); }

  // Manifest, config and every layer are stored under the v2 paths a puller asks for, keyed by
  // digest, so any of those requests finds its body.
  void Put(const std::string& repository, const Image& image) {
    std::lock_guard lock(mu_);
    const std::string v2 = "/v2/" + repository;
    bodies_[v2 + "/manifests/" + image.manifestDigest] = image.manifest;
    bodies_[v2 + "/blobs/" + image.configDigest] = image.config;
    for (const auto& full : image.fulls) bodies_[v2 + "/blobs/" + digestOf(full)] = full;
  }
  // The grant reply: token, origin, repository and expiry; {} leaves them as a real grant would.
  std::function<std::string(const std::string& body)> grant;

  std::vector<std::string> Grants() const {
    std::lock_guard lock(mu_);
    return grantBodies_;
  }
  std::vector<std::string> Log() const {
    std::lock_guard lock(mu_);
    return log_;
  }

 private:
  // The path is taken from the request line between its first two spaces, and the body is whatever
  // follows the blank line; the method is ignored.
  Reply answer(const std::string& raw) {
    const auto start = raw.find(' ') + 1;
    const std::string path = raw.substr(start, raw.find(' ', start) - start);
    const std::string body = raw.substr(raw.find("\r\n\r\n") + 4);
    std::lock_guard lock(mu_);
    log_.push_back(path);
    // Only this exact route is a grant request; any other path is looked up among the stored
    // bodies and gets 404 when absent.
    if (path == "/v1/organizations/acme/fleets/fleet-1/provisioning-artifact-capability") {
      grantBodies_.push_back(body);
      return {TestServer::Response(200, "OK", {{"Content-Type", "application/json"}}, grant(body))};
    }
    const auto it = bodies_.find(path);
    if (it == bodies_.end()) return {TestServer::Response(404, "Not Found", {}, "")};
    return {TestServer::Response(200, "OK", {}, it->second)};
  }

  mutable std::mutex mu_;
  std::map<std::string, std::string> bodies_;
  std::vector<std::string> grantBodies_;
  std::vector<std::string> log_;
  TestServer server_;
};

// Each image becomes one automatic service named svc0, svc1 and so on, which is the name the
// "Preparing application image" progress lines show.
std::string appManifest(int schemaVersion, const std::vector<std::string>& images) {
  std::string services;
  for (std::size_t i = 0; i < images.size(); ++i) {
    if (i) services += ",";
    services += "{\"startup\":\"automatic\",\"name\":\"svc" + std::to_string(i) +
                "\",\"image\":\"" + images[i] + "\",\"health\":\"running\"}";
  }
  return "{\"schemaVersion\":" + std::to_string(schemaVersion) +
         ",\"architecture\":\"arm64\",\"services\":[" + services + "]}";
}

class PrepareTest : public ::testing::Test {
 public:
  PrepareTest() {
    image_ = makeImage({"application layer", std::string(200000, 'q')});
    service_.Put("acme/app", image_);
    // The reply reads expiresAt_ when called, so a test may change it before prepare; an ExpiresAt
    // of 0 is left out of the JSON and means no known expiry.
    service_.grant = [this](const std::string&) {
      return json::Encode(cachedGrant{.Token = "app-token",
                                      .Origin = service_.Origin(),
                                      .Repository = "acme/app",
                                      .ExpiresAt = expiresAt_});
    };
    profile_.SchemaVersion = 4;
    profile_.Board = "nanopi-m5";
    profile_.Fleet = "fleet-1";
    profile_.BatchID = "batch-1";
    profile_.ReleasePublicKey = encoding::Base64Encode(key_.Public());
    profile_.Artifacts.Origin = service_.Origin();
    // Naming the same image for two services lets BundlesThePreloadedRelease show that one grant
    // covers both.
    select(appManifest(6, {reference(), reference()}));
    release_.Provisioning.emplace();
    release_.Provisioning->ApplicationPreload = "sd-application-tail-v1";
    release_.Provisioning->Configuration =
        json::Raw("{\"imageBytes\":" + std::to_string(kImageBytes) + "}");
  }

  // A digest reference, "host:port/acme/app@" plus the manifest digest; the Refusals case with
  // ":latest" shows a tag is refused.
  std::string reference() const { return service_.Host() + "/acme/app@" + image_.manifestDigest; }
  // The manifest is signed with key_, whose public half the profile carries, so verification
  // passes unless a case breaks the key or the manifest.
  void select(const std::string& manifest) {
    profile_.Application = provisionApplication{
        .Mode = "preload", .Train = "", .Version = "1.4.0", .Release = key_.Sign(manifest)};
  }
  preparedApplication prepare() {
    return prepareApplication(Context::Background(),
                              dir_.File("work"),
                              dir_.File("cache"),
                              progress_,
                              client(),
                              profile_,
                              release_);
  }
  std::string prepareError() {
    return ErrorOf([&] { prepare(); });
  }
  op::Client client() const { return op::Client{op::Profile{service_.Origin(), "acme", "", "t"}}; }

  provisionapp::testing::ReleaseKey key_;
  ::molv::testing::TempDir dir_{"molv-prepare"};
  Service service_;
  Image image_;
  std::int64_t expiresAt_ = 0;
  ProvisioningProfile profile_;
  provisionRelease release_;
  std::ostringstream progress_;
};

TEST_F(PrepareTest, BundlesThePreloadedRelease) {
  // The work folder is created first, as prepare writes application.bundle there.
  std::filesystem::create_directories(dir_.File("work"));
  const auto prepared = prepare();
  ASSERT_TRUE(prepared.Descriptor);
  EXPECT_EQ(prepared.BundlePath,
            (std::filesystem::path(dir_.File("work")) / "application.bundle").string());
  EXPECT_EQ(prepared.Descriptor->OffsetBytes, kImageBytes);
  EXPECT_EQ(prepared.Descriptor->ReleaseID, profile_.Application->Release->ID);
  // The 8 MiB read bound is well above the bundle, so a short read would show as a size mismatch.
  const auto bundle = platform::ReadBounded(prepared.BundlePath, 8 << 20).Data;
  EXPECT_EQ(static_cast<std::int64_t>(bundle.size()), prepared.Descriptor->Bytes);
  EXPECT_EQ(crypto::Sha256Hex(bundle), prepared.Descriptor->SHA256);
  EXPECT_EQ(progress_.str(),
            "Downloading and verifying application 1.4.0 for offline first boot\u2026\n"
            "Preparing application image svc0\u2026\n"
            "Preparing application image svc1\u2026\n");
  // Two services of one image cost one grant, asked for before any download.
  ASSERT_EQ(service_.Grants().size(), 1u);
  EXPECT_EQ(service_.Grants()[0],
            "{\"batchId\":\"batch-1\",\"image\":\"" + reference() + "\",\"releaseId\":\"" +
                profile_.Application->Release->ID + "\"}");
  // The grant route is the first request, before any registry path.
  EXPECT_EQ(service_.Log().front(),
            "/v1/organizations/acme/fleets/fleet-1/provisioning-artifact-capability");
  // The cache entry is named by the manifest digest with its seven-character "sha256:" prefix
  // dropped.
  EXPECT_TRUE(std::filesystem::exists(dir_.File("cache") + "/applications/" +
                                      image_.manifestDigest.substr(7)));
}

TEST_F(PrepareTest, OnlyPreloadPreparesAnything) {
  // Each mode other than "preload" must return an empty result, and the empty log shows no request
  // was made at all.
  for (const char* mode : {"train", "version", "none"}) {
    profile_.Application->Mode = mode;
    const auto prepared = prepare();
    EXPECT_FALSE(prepared.Descriptor) << mode;
    EXPECT_EQ(prepared.BundlePath, "") << mode;
  }
  EXPECT_EQ(service_.Log(), std::vector<std::string>{});
}

TEST_F(PrepareTest, GrantsNearExpiryAreAskedForAgain) {
  std::filesystem::create_directories(dir_.File("work"));
  // Ten seconds is inside the renewal margin: every use asks again.
  expiresAt_ = NowMillis() + 10'000;
  ASSERT_EQ(prepareError(), "(no error)");
  const auto near = service_.Grants().size();
  EXPECT_GT(near, 1u);
  // Work and cache are both cleared, so the second run downloads every object again and needs a
  // grant for them, not a cached copy.
  std::filesystem::remove_all(dir_.File("work"));
  std::filesystem::create_directories(dir_.File("work"));
  expiresAt_ = NowMillis() + 60'000;
  std::filesystem::remove_all(dir_.File("cache"));
  ASSERT_EQ(prepareError(), "(no error)");
  EXPECT_EQ(service_.Grants().size(), near + 1);
}

TEST_F(PrepareTest, Refusals) {
  std::filesystem::create_directories(dir_.File("work"));
  struct Case {
    const char* name;
    std::function<void(PrepareTest&)> change;
    std::string want;
  };
  const std::string cannotPreload =
      "selected OS cannot preload applications; choose an updated OS image or explicitly select "
      "download from a train when first online";
  const std::string manifestVersion =
      "selected OS cannot run this application manifest; select a newer compatible OS image";
  const std::string scope = "application artifact grant scope differs";
  // Builds a case change that swaps in a valid grant reply altered by change; ExpiresAt stays 0.
  const auto grantWith = [](std::function<void(cachedGrant&)> change) {
    return [change](PrepareTest& t) {
      t.service_.grant = [&t, change](const std::string&) {
        cachedGrant g{
            .Token = "app-token", .Origin = t.service_.Origin(), .Repository = "acme/app"};
        change(g);
        return json::Encode(g);
      };
    };
  };
  // "(any)" accepts any error; "(no error)" is what ErrorOf returns when prepare throws nothing.
  const Case cases[] = {
      {"an OS without capabilities",
       [](auto& t) { t.release_.Provisioning.reset(); },
       cannotPreload},
      {"an OS of another preload format",
       [](auto& t) { t.release_.Provisioning->ApplicationPreload = "sd-application-tail-v2"; },
       cannotPreload},
      {"a release key that is not base64",
       [](auto& t) { t.profile_.ReleasePublicKey = "%"; },
       "(any)"},
      {"a manifest of version 7 not offered",
       [](auto& t) {
         // Version 7 must appear in ApplicationManifestVersions to be accepted; the next case
         // shows version 6 passes even with an empty list.
         t.select(appManifest(7, {t.reference()}));
         t.release_.Provisioning->ApplicationManifestVersions = {6, 8};
       },
       manifestVersion},
      {"a manifest of version 7 offered",
       [](auto& t) {
         t.select(appManifest(7, {t.reference()}));
         t.release_.Provisioning->ApplicationManifestVersions = {7};
       },
       "(no error)"},
      {"a manifest of version 6 needs no listing",
       [](auto& t) { t.release_.Provisioning->ApplicationManifestVersions = {}; },
       "(no error)"},
      {"a grant for another repository",
       grantWith([](auto& g) { g.Repository = "acme/other"; }),
       scope},
      {"a grant for another origin",
       grantWith([](auto& g) { g.Origin = "http://localhost:" + g.Origin.substr(17); }),
       scope},
      {"an empty token", grantWith([](auto& g) { g.Token.clear(); }), scope},
      {"a token of 2,048 bytes",
       grantWith([](auto& g) { g.Token = std::string(2048, 't'); }),
       "(no error)"},
      {"a token of 2,049 bytes",
       grantWith([](auto& g) { g.Token = std::string(2049, 't'); }),
       scope},
      {"an image reference without a digest",
       [](auto& t) { t.select(appManifest(6, {t.service_.Host() + "/acme/app:latest"})); },
       "(any)"},
      // Only 127.0.0.1 turns the plain-HTTP switch on; localhost is refused by the fetcher.
      {"the registry written as localhost",
       [](auto& t) {
         const std::string origin = "http://localhost:" + t.service_.Origin().substr(17);
         t.profile_.Artifacts.Origin = origin;
         t.select(appManifest(6,
                              {"localhost:" + t.service_.Origin().substr(17) + "/acme/app@" +
                               t.image_.manifestDigest}));
         t.service_.grant = [origin](const std::string&) {
           return json::Encode(
               cachedGrant{.Token = "tok", .Origin = origin, .Repository = "acme/app"});
         };
       },
       "invalid preload registry origin"},
      {"a configuration descriptor without a length",
       [](auto& t) { t.release_.Provisioning->Configuration = json::Raw("{}"); },
       "invalid application preload extent"},
  };
  // Profile, release and grant reply are saved and restored around each case so one change never
  // leaks into the next; the bundle is removed so each run starts without a leftover.
  for (const auto& c : cases) {
    PrepareTest& t = *this;
    const auto savedProfile = profile_;
    const auto savedRelease = release_;
    const auto savedGrant = service_.grant;
    c.change(t);
    std::filesystem::remove(dir_.File("work") + "/application.bundle");
    const std::string err = prepareError();
    if (std::string(c.want) == "(any)") {
      EXPECT_NE(err, "(no error)") << c.name;
    } else {
      EXPECT_EQ(err, c.want) << c.name;
    }
    profile_ = savedProfile;
    release_ = savedRelease;
    service_.grant = savedGrant;
  }
}

TEST_F(PrepareTest, AGrantProblemShowsBeforeAnyDownload) {
  // A reply with only an empty token must be refused as a scope mismatch.
  service_.grant = [](const std::string&) { return std::string("{\"token\":\"\"}"); };
  EXPECT_EQ(prepareError(), "application artifact grant scope differs");
  // No registry path was requested, so the grant was checked before any download began.
  for (const auto& path : service_.Log()) EXPECT_EQ(path.find("/v2/"), std::string::npos) << path;
}

class AppendTest : public ::testing::Test {
 protected:
  // An image of offset bytes and a bundle of bytes, and the descriptor that places it.
  void make(std::int64_t imageLength, const std::string& bundle) {
    // The descriptor offset is always kImageBytes whatever imageLength is, so any other length
    // exercises the length refusal.
    auto f = privatefile::Create(image_);
    f.Write(std::string(static_cast<std::size_t>(imageLength), 'i'));
    f.Close();
    auto b = privatefile::Create(bundle_);
    b.Write(bundle);
    b.Close();
    descriptor_ = provisionapp::Descriptor{.SchemaVersion = 1,
                                           .Format = "sd-application-tail-v1",
                                           .OffsetBytes = kImageBytes,
                                           .Bytes = static_cast<std::int64_t>(bundle.size()),
                                           .SHA256 = crypto::Sha256Hex(bundle),
                                           .ReleaseID = std::string(64, 'e')};
  }
  std::string append() {
    return appendApplication(Context::Background(), image_, bundle_, descriptor_);
  }

  ::molv::testing::TempDir dir_{"molv-append"};
  std::string image_ = dir_.File("installer.img");
  std::string bundle_ = dir_.File("application.bundle");
  provisionapp::Descriptor descriptor_;
};

TEST_F(AppendTest, PlacesTheBundleBehindTheImage) {
  // 1,536 bytes, three 512-byte blocks.
  const std::string bundle(3 * 512, 'B');
  make(kImageBytes, bundle);
  const std::string digest = append();
  // Reading back the whole file shows the image bytes untouched and the bundle directly after
  // them.
  const auto whole = platform::ReadBounded(image_, 4 << 20).Data;
  EXPECT_EQ(whole, std::string(kImageBytes, 'i') + bundle);
  EXPECT_EQ(digest, crypto::Sha256Hex(whole));
}

TEST_F(AppendTest, RefusesAnImageOfAnotherLength) {
  // One byte longer and one byte shorter than the offset must both be refused before anything is
  // written.
  for (const std::int64_t length : {kImageBytes + 1, kImageBytes - 1}) {
    make(length, std::string(512, 'B'));
    EXPECT_EQ(ErrorOf([&] { append(); }), "preload base length differs") << length;
    // Nothing was written.
    EXPECT_EQ(platform::ReadBounded(image_, 4 << 20).Data,
              std::string(static_cast<std::size_t>(length), 'i'));
    std::filesystem::remove(image_);
    std::filesystem::remove(bundle_);
  }
}

TEST_F(AppendTest, ChecksWhatItWrote) {
  make(kImageBytes, std::string(512, 'B'));
  // A digest other than the bundle's makes the readback check fail after the write.
  descriptor_.SHA256 = std::string(64, '0');
  EXPECT_EQ(ErrorOf([&] { append(); }), "prepared application extent readback differs");
  std::filesystem::remove(image_);
  std::filesystem::remove(bundle_);
  // A bundle shorter than the descriptor says.
  make(kImageBytes, std::string(512, 'B'));
  // The descriptor claims 1,024 bytes for a 512-byte bundle, so append must fail.
  descriptor_.Bytes = 1024;
  EXPECT_NE(ErrorOf([&] { append(); }), "(no error)");
}

// The version comes from the profile: its control characters and stray bytes never reach the
// terminal, so the progress stays one line per step.
TEST_F(PrepareTest, TheVersionIsShownThroughTheDisplayFilter) {
  std::filesystem::create_directories(dir_.File("work"));
  // Escape, bell, carriage return, line feed and a lone 0xff byte: the expected line shows each
  // control character as "?" and the invalid byte as U+FFFD, so the line stays one line.
  profile_.Application->Version = "1.4\x1b]0;x\x07\r\nFAKE\xff";
  prepare();
  EXPECT_EQ(progress_.str().substr(0, progress_.str().find('\n') + 1),
            "Downloading and verifying application 1.4?]0;x???FAKE\uFFFD for offline first "
            "boot\u2026\n");
}

}  // namespace
}  // namespace molv::provision
