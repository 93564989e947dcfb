/*
 * Runs Fetcher against a loopback registry that answers from a table of request paths, and
 * ValidateClosure against an in-memory store. Besides the result, the tests check side effects:
 * which paths were requested, how many credentials were asked for, what files the cache holds and
 * that no scratch file is left. FetchTest points the fetcher at the registry's origin with
 * Loopback set. Its Credential logs each reference and can run onCredential_ to change the cache
 * at a chosen moment of a run. Most case loops clear the cache so each case starts from an empty
 * directory.
 */
#include "provisionapp/fetch.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/encoding.h"
#include "core/json.h"
#include "crypto/sha256.h"
#include "devwire/records.h"
#include "platform/file.h"
#include "platform/link.h"
#include "privatefile/file.h"
#ifndef _WIN32
#include "platform/testing/fifo_at_open.h"
#endif
#include "provisionapp/oci.h"
#include "provisionapp/testing/image.h"
#include "provisionapp/testing/release.h"
#include "testing/http_server.h"
#include "testing/testing.h"

namespace molv::provisionapp {

// Friend access sets budget_ directly; Fetch resets only transferred_, so a lowered budget holds
// across later Fetch calls.
struct FetcherTesting {
  static void SetBudget(Fetcher& f, std::int64_t budget) { f.budget_ = budget; }
};

namespace {

using ::molv::testing::ErrorOf;
using molv::testing::Reply;
using molv::testing::TestServer;
using testing::digestOf;
using testing::gzipMember;
using testing::Image;
using testing::ImageOptions;
using testing::makeImage;

// Drops the seven-character sha256: prefix, giving the name of a cache file.
std::string hexOf(std::string_view digest) { return std::string(digest.substr(7)); }

// A registry on loopback answering from a table of paths, logging each request's path and
// headers.
class Registry {
 public:
  // The mutex guards the tables against answer being called while the test reads or changes them.
  Registry() : server_([this](const std::string& raw) { return answer(raw); }) {}

  std::string Origin() const { return server_.Origin(); }
  // host:port as image references carry it.
  std::string Host() const { return Origin().substr(std::string("http://").size()); }

  // Only manifests, configurations and compressed full objects are served; a request for an
  // uncompressed layer would get 404.
  void Put(const std::string& repository, const Image& image) {
    Serve("/v2/" + repository + "/manifests/" + image.manifestDigest, image.manifest);
    Serve("/v2/" + repository + "/blobs/" + image.configDigest, image.config);
    for (const auto& full : image.fulls)
      Serve("/v2/" + repository + "/blobs/" + digestOf(full), full);
  }
  void Serve(const std::string& path, const std::string& body, int status = 200,
             std::vector<std::pair<std::string, std::string>> headers = {}) {
    std::lock_guard lock(mu_);
    // A later Serve replaces the reply for its path, which is how a case overrides one path of an
    // image added with Put.
    replies_[path] = {TestServer::Response(status, "X", headers, body)};
  }
  void ServeRaw(const std::string& path, Reply reply) {
    std::lock_guard lock(mu_);
    replies_[path] = std::move(reply);
  }

  std::vector<std::string> Paths() const {
    std::lock_guard lock(mu_);
    return paths_;
  }
  std::vector<std::string> Raw() const {
    std::lock_guard lock(mu_);
    return raw_;
  }

 private:
  Reply answer(const std::string& raw) {
    const auto start = raw.find(' ') + 1;
    // The request line is method, path, version, so the path is the text between the first two
    // spaces.
    const std::string path = raw.substr(start, raw.find(' ', start) - start);
    std::lock_guard lock(mu_);
    paths_.push_back(path);
    raw_.push_back(raw);
    const auto it = replies_.find(path);
    // Unknown paths are logged too before the 404.
    if (it == replies_.end()) return {TestServer::Response(404, "Not Found", {}, "")};
    return it->second;
  }

  mutable std::mutex mu_;
  std::map<std::string, Reply> replies_;
  std::vector<std::string> paths_;
  std::vector<std::string> raw_;
  // Declared last, so it is destroyed first, before the tables its callback uses.
  TestServer server_;
};

// Names and images are pasted in without escaping, so tests pass only plain text.
std::string serviceJSON(const std::string& name, const std::string& image) {
  return "{\"startup\":\"automatic\",\"name\":\"" + name + "\",\"image\":\"" + image +
         "\",\"health\":\"running\"}";
}

std::string appManifest(const std::vector<std::pair<std::string, std::string>>& services) {
  std::string list;
  for (const auto& [name, image] : services) {
    if (!list.empty()) list += ",";
    list += serviceJSON(name, image);
  }
  return "{\"schemaVersion\":6,\"architecture\":\"arm64\",\"services\":[" + list + "]}";
}

std::vector<std::string> scratchFiles(const std::string& dir) {
  std::vector<std::string> out;
  if (!std::filesystem::exists(dir)) return out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    // Files left under the scratch prefix; every test expects none.
    if (name.rfind(".preload-", 0) == 0) out.push_back(name);
  }
  return out;
}

class FetchTest : public ::testing::Test {
 protected:
  // Board stays empty, so releases are projected for the empty board.
  FetchTest() {
    fetcher_.RegistryOrigin = registry_.Origin();
    fetcher_.CacheDir = cache_;
    fetcher_.Loopback = true;
    fetcher_.ReleaseKey = key_.Public();
    fetcher_.Credential = [this](const Context&, const std::string& reference) {
      credentials_.push_back(reference);
      // The reference is logged before the hook runs, so inside the hook credentials_.size()
      // already counts the current call.
      if (onCredential_) onCredential_();
      return std::string("token-1");
    };
    fetcher_.Progress = [this](const std::string& line) { progress_.push_back(line); };
  }

  std::string reference(const Image& image, const std::string& repository = "team/app") const {
    return registry_.Host() + "/" + repository + "@" + image.manifestDigest;
  }

  Fetcher::Result fetch(const std::vector<std::pair<std::string, std::string>>& services) {
    // Signs with the key whose public half the fetcher was given.
    return fetcher_.Fetch(Context::Background(), key_.Sign(appManifest(services)));
  }
  std::string fetchError(const std::vector<std::pair<std::string, std::string>>& services) {
    return ErrorOf([&] { fetch(services); });
  }

  testing::ReleaseKey key_;
  ::molv::testing::TempDir dir_{"molv-fetch"};
  std::string cache_ = dir_.File("applications");
  Registry registry_;
  Fetcher fetcher_;
  std::vector<std::string> credentials_;
  std::vector<std::string> progress_;
  std::function<void()> onCredential_;
};

TEST_F(FetchTest, FetchesTheClosureOfEveryServiceOnce) {
  const Image app = makeImage({"layer one of the app", std::string(300000, 'x')});
  const Image db = makeImage({"the database layer"});
  registry_.Put("team/app", app);
  registry_.Put("team/db", db);
  // worker reuses web's image, so its manifest, configuration and layers are found valid in the
  // cache and cause no request.
  const auto result = fetch(
      {{"web", reference(app)}, {"db", reference(db, "team/db")}, {"worker", reference(app)}});

  EXPECT_EQ(progress_,
            (std::vector<std::string>{"Preparing application image web\u2026",
                                      "Preparing application image db\u2026",
                                      "Preparing application image worker\u2026"}));
  // The std::map orders the expected objects by digest, the same order as the index, so both can
  // be walked together.
  std::map<std::string, std::string> want = {{app.manifestDigest, app.manifest},
                                             {app.configDigest, app.config},
                                             {digestOf(app.layers[0]), app.layers[0]},
                                             {digestOf(app.layers[1]), app.layers[1]},
                                             {db.manifestDigest, db.manifest},
                                             {db.configDigest, db.config},
                                             {digestOf(db.layers[0]), db.layers[0]}};
  ASSERT_EQ(result.Index.Objects.size(), want.size());
  auto it = want.begin();
  for (const Object& o : result.Index.Objects) {
    EXPECT_EQ(o.Digest, it->first);
    EXPECT_EQ(o.Size, static_cast<std::int64_t>(it->second.size()));
    const std::string path = result.Files.at(o.Digest);
    EXPECT_EQ(path, platform::Join(cache_, hexOf(o.Digest)));
    EXPECT_EQ(platform::ReadBounded(path, 1 << 20).Data, it->second);
    EXPECT_EQ(ErrorOf([&] { privatefile::CheckFile(path); }), "(no error)");
    ++it;
  }
  // Board was never set, so the index carries the empty board.
  EXPECT_EQ(result.Index.Board, "");
  EXPECT_EQ(result.Index.SchemaVersion, 1);

  // Manifest, configuration, then each layer's full object, in order; the uncompressed layers
  // are never asked for, and the shared image not again.
  EXPECT_EQ(registry_.Paths(),
            (std::vector<std::string>{
                "/v2/team/app/manifests/" + app.manifestDigest,
                "/v2/team/app/blobs/" + app.configDigest,
                "/v2/team/app/blobs/" + digestOf(app.fulls[0]),
                "/v2/team/app/blobs/" + digestOf(app.fulls[1]),
                "/v2/team/db/manifests/" + db.manifestDigest,
                "/v2/team/db/blobs/" + db.configDigest,
                "/v2/team/db/blobs/" + digestOf(db.fulls[0]),
            }));
  for (const std::string& raw : registry_.Raw()) {
    EXPECT_NE(raw.find("\r\nAuthorization: Bearer token-1\r\n"), std::string::npos) << raw;
    EXPECT_NE(raw.find("\r\nAccept-Encoding: identity\r\n"), std::string::npos) << raw;
    const bool manifestRequest = raw.find("/manifests/") != std::string::npos;
    EXPECT_EQ(
        raw.find("\r\nAccept: application/vnd.oci.image.manifest.v1+json\r\n") != std::string::npos,
        manifestRequest)
        << raw;
  }
  // One credential per download: four for app (manifest, configuration, two full objects) and
  // three for db. Cache hits ask for none.
  EXPECT_EQ(credentials_.size(), 7u);
  EXPECT_EQ(scratchFiles(cache_), std::vector<std::string>{});
  // The full objects stay beside the layers.
  EXPECT_TRUE(std::filesystem::exists(platform::Join(cache_, hexOf(digestOf(app.fulls[0])))));
}

TEST_F(FetchTest, ASecondFetchAsksTheRegistryNothing) {
  const Image app = makeImage({"layer", "another layer"});
  registry_.Put("team/app", app);
  fetch({{"web", reference(app)}});
  const auto before = registry_.Paths().size();
  // Without its full objects the layers are served from the cache alone.
  for (const auto& full : app.fulls) {
    // The second Fetch finds every layer valid and never rebuilds, so the missing full objects are
    // not wanted.
    std::filesystem::remove(platform::Join(cache_, hexOf(digestOf(full))));
  }
  EXPECT_EQ(ErrorOf([&] { fetch({{"web", reference(app)}}); }), "(no error)");
  EXPECT_EQ(registry_.Paths().size(), before);
}

TEST_F(FetchTest, RefusesWhatTheRegistryGetsWrong) {
  const Image good = makeImage({"a layer of the image"});
  const std::string repo = "/v2/team/app";
  const std::string manifestPath = repo + "/manifests/" + good.manifestDigest;
  const std::string fullPath = repo + "/blobs/" + digestOf(good.fulls[0]);
  const std::string configPath = repo + "/blobs/" + good.configDigest;
  struct Case {
    const char* name;
    std::function<void(Registry&)> script;
    std::string want;
  };
  // The manifest case fails on the hash alone, because a manifest has no expected size. The short
  // configuration differs from the size the manifest gives. The long one reaches size + 1 and
  // stops.
  const Case cases[] = {
      {"a missing manifest",
       [&](Registry& r) { r.Serve(manifestPath, "", 404); },
       "application preload transport returned 404"},
      {"an unauthorised request",
       [&](Registry& r) { r.Serve(configPath, "", 401); },
       "application preload transport returned 401"},
      {"a redirect",
       [&](Registry& r) {
         // The client refuses the 302, and the refusal words reach the caller instead of the
         // generic transport failure.
         r.Serve(manifestPath, "", 302, {{"Location", "http://127.0.0.1:1/elsewhere"}});
       },
       "preload redirect refused"},
      {"a manifest of another digest",
       [&](Registry& r) { r.Serve(manifestPath, good.manifest + " "); },
       "application preload download failed verification"},
      {"a configuration one byte short",
       [&](Registry& r) { r.Serve(configPath, good.config.substr(1)); },
       "application preload download failed verification"},
      {"a configuration one byte long",
       [&](Registry& r) { r.Serve(configPath, good.config + " "); },
       "application preload download failed verification"},
      {"a full object that was cut",
       [&](Registry& r) {
         // Only the first 60 bytes of the raw response are sent, headers included, so far less
         // than the full object arrives and the download fails verification.
         r.ServeRaw(
             fullPath,
             {TestServer::Response(200, "OK", {}, good.fulls[0]).substr(0, 60), false, true});
       },
       "application preload download failed verification"},
  };
  for (const auto& c : cases) {
    // Each case starts from an empty cache and the good image, then overrides one path.
    std::filesystem::remove_all(cache_);
    registry_.Put("team/app", good);
    c.script(registry_);
    EXPECT_EQ(fetchError({{"web", reference(good)}}), c.want) << c.name;
    EXPECT_EQ(scratchFiles(cache_), std::vector<std::string>{}) << c.name;
    // Nothing unverified carries a cache name.
    if (std::filesystem::exists(cache_)) {
      // Each remaining file must hash to its own name, so no failed download ever holds a cache
      // name.
      for (const auto& e : std::filesystem::directory_iterator(cache_)) {
        const auto name = e.path().filename().string();
        const auto bytes = platform::ReadBounded(e.path().string(), 1 << 20).Data;
        EXPECT_EQ(hexOf(digestOf(bytes)), name) << c.name;
      }
    }
  }
}

TEST_F(FetchTest, ChecksTheImagesItFetches) {
  struct Case {
    const char* name;
    Image image;
    std::string want;
  };
  const std::string layer = "the layer";
  // Its full object is replaced by a gzip of the layer plus one byte, so inflating it yields one
  // byte more than the stated layer size.
  Image longer = makeImage({layer});
  // A full object that holds one byte more than the layer.
  longer.fulls[0] = gzipMember(layer + "!");
  Image other = makeImage({layer});
  // Same length as the layer but other bytes, so only the digest of the inflated result differs.
  other.fulls[0] = gzipMember("the lazer");
  const auto replan = [](Image& image) {
    // The manifest names the changed full object, so only the layer check can catch it.
    imageManifest m;
    json::Decode(image.manifest, m);
    devwire::Plan plan{.Version = 1,
                       .Full = {.Digest = digestOf(image.fulls[0]),
                                .Size = static_cast<std::int64_t>(image.fulls[0].size())},
                       .Patches = {}};
    m.Layers[0].Annotations[std::string(kDeltaAnnotation)] = json::Encode(plan);
    image.manifest = json::Encode(m);
    // The manifest bytes changed, so its digest, and with it the reference, must follow.
    image.manifestDigest = digestOf(image.manifest);
  };
  replan(longer);
  replan(other);
  const Case cases[] = {
      {"a layer one byte short of its full object", longer, "preload layer inverse length differs"},
      {"a full object of other bytes", other, "preload layer inverse differs"},
      {"a layer without a delta plan",
       makeImage({layer}, {.annotate = false}),
       "invalid generic preload transport"},
      {"an amd64 image",
       makeImage({layer}, {.architecture = "amd64"}),
       "invalid preload image configuration"},
      {"a Docker manifest",
       makeImage({layer}, {.change = [](imageManifest& m) { m.MediaType = "x"; }}),
       "unsupported preload managed image"},
      {"a gzip layer",
       makeImage({layer}, {.change = [](imageManifest& m) { m.Layers[0].MediaType += "+gzip"; }}),
       "invalid preload managed layer"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(cache_);
    registry_.Put("team/app", c.image);
    EXPECT_EQ(fetchError({{"web", reference(c.image)}}), c.want) << c.name;
    EXPECT_EQ(scratchFiles(cache_), std::vector<std::string>{}) << c.name;
    // No case leaves a file under the layer's name, because the rebuilt layer is checked before
    // publish.
    EXPECT_FALSE(std::filesystem::exists(platform::Join(cache_, hexOf(digestOf(layer))))) << c.name;
  }
}

TEST_F(FetchTest, ManifestsOfOneMiBAtMost) {
  for (const std::size_t size : {std::size_t{1} << 20, (std::size_t{1} << 20) + 1}) {
    std::filesystem::remove_all(cache_);
    // White space inside the record keeps it valid at any length.
    Image image = makeImage({"layer"});
    // Spaces inserted after the opening brace make the manifest exactly size bytes. At 1 << 20 it
    // fits the bound; one byte more makes copied reach limit + 1 and fail.
    image.manifest.insert(1, std::string(size - image.manifest.size(), ' '));
    image.manifestDigest = digestOf(image.manifest);
    registry_.Put("team/app", image);
    EXPECT_EQ(
        fetchError({{"web", reference(image)}}),
        size == (1u << 20) ? "(no error)" : "application preload download failed verification")
        << size;
  }
}

TEST_F(FetchTest, CacheFilesInTheWay) {
  const Image image = makeImage({"layer"});
  registry_.Put("team/app", image);
  const std::string manifestFile = platform::Join(cache_, hexOf(image.manifestDigest));
  privatefile::EnsureDir(cache_);
  {
    // The right name with a wrong length.
    auto f = privatefile::Create(manifestFile);
    // Missing its first byte: a regular file in the size range whose hash differs, so fetch
    // refuses it.
    f.Write(image.manifest.substr(1));
    f.Close();
  }
  EXPECT_EQ(fetchError({{"web", reference(image)}}), "existing preload cache failed verification");
  // The manifest is the first object, and its failed check comes before any credential or request.
  EXPECT_EQ(registry_.Paths(), std::vector<std::string>{});
  // Left alone.
  EXPECT_EQ(platform::ReadBounded(manifestFile, 1 << 20).Data, image.manifest.substr(1));
}

TEST_F(FetchTest, AFileAnotherRunPlacesMeanwhileIsKeptOnlyWhenValid) {
  const Image image = makeImage({"layer"});
  registry_.Put("team/app", image);
  const std::string configFile = platform::Join(cache_, hexOf(image.configDigest));
  for (const bool valid : {false, true}) {
    std::filesystem::remove_all(cache_);
    // The token for the configuration is asked for after its cache file was looked at.
    onCredential_ = [&] {
      // The second call is the configuration's, after fetch found its name free. Writing the file
      // now makes the later link find the name taken.
      if (credentials_.size() != 2) return;
      auto f = privatefile::Create(configFile);
      // Both versions have the right length, so the outcome rests on the hash alone.
      f.Write(valid ? image.config : std::string(image.config.size(), '?'));
      f.Close();
    };
    const std::string err = fetchError({{"web", reference(image)}});
    if (valid) {
      EXPECT_EQ(err, "(no error)");
    } else {
      // The system's refusal to give a taken name to another file, in the system's own words.
      EXPECT_EQ(err.rfind("link ", 0), 0u) << err;
      EXPECT_NE(err.find(".preload-"), std::string::npos) << err;
#ifndef _WIN32
      EXPECT_EQ(err.rfind("link " + cache_ + "/.preload-", 0), 0u) << err;
      EXPECT_NE(err.find(configFile + ": file exists"), std::string::npos) << err;
#endif
    }
    EXPECT_EQ(platform::ReadBounded(configFile, 1 << 20).Data,
              valid ? image.config : std::string(image.config.size(), '?'));
    EXPECT_EQ(scratchFiles(cache_), std::vector<std::string>{});
    // Cleared so the hook fires again on the second call of the next round.
    credentials_.clear();
  }
}

TEST_F(FetchTest, TheTransferBudgetStopsBeforeTheTransferThatWouldPassIt) {
  // A layer that gzip cannot shrink, so its full object is larger than a manifest's bound.
  std::string noise(1200000, '\0');
  std::uint32_t x = 7;
  // A fixed pseudo-random sequence, keeping the high byte of each step, so the bytes are the same
  // on every run.
  for (auto& c : noise) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
  const Image image = makeImage({noise});
  registry_.Put("team/app", image);
  const auto m = static_cast<std::int64_t>(image.manifest.size());
  const auto c = static_cast<std::int64_t>(image.config.size());
  const auto f = static_cast<std::int64_t>(image.fulls[0].size());
  const std::string fullPath = "/v2/team/app/blobs/" + digestOf(image.fulls[0]);
  // Needed for the second step: the budget m + c + f - 1 is then at least 1 MiB, enough to admit
  // the manifest's reserved bound.
  ASSERT_GT(m + c + f, 1 << 20);

  // The manifest is admitted by its bound of 1 MiB, and counted by its length.
  FetcherTesting::SetBudget(fetcher_, (1 << 20) - 1);
  // 1 MiB - 1 is below the bound a manifest reserves, so the first transfer is refused before any
  // token or request.
  EXPECT_EQ(fetchError({{"web", reference(image)}}), "application preload transfer exceeds bounds");
  EXPECT_EQ(registry_.Paths(), std::vector<std::string>{});
  EXPECT_EQ(credentials_, std::vector<std::string>{});

  // The full object would pass the budget by one byte: refused before it is asked for.
  FetcherTesting::SetBudget(fetcher_, m + c + f - 1);
  // After the manifest (m) and configuration (c) are counted, f - 1 bytes remain, one short of the
  // full object's known size f.
  EXPECT_EQ(fetchError({{"web", reference(image)}}), "application preload transfer exceeds bounds");
  EXPECT_EQ(registry_.Paths().size(), 2u);
  for (const auto& path : registry_.Paths()) EXPECT_NE(path, fullPath);

  // A fresh count for every Fetch; what the cache holds costs nothing.
  FetcherTesting::SetBudget(fetcher_, f);
  // The manifest and configuration are now cached and cost nothing, and transferred_ starts from
  // zero, so exactly f bytes fit.
  EXPECT_EQ(fetchError({{"web", reference(image)}}), "(no error)");
}

TEST_F(FetchTest, AnInterruptLeavesNoTemporaryFile) {
  const Image image = makeImage({std::string(4 << 20, 'z')});
  registry_.Put("team/app", image);
  const std::string fullPath = "/v2/team/app/blobs/" + digestOf(image.fulls[0]);
  // Half the full object, then nothing until the client goes away.
  const std::string reply = TestServer::Response(200, "OK", {}, image.fulls[0]);
  registry_.ServeRaw(fullPath, {reply.substr(0, reply.size() / 2), true, false});
  const auto ctx = Context::WithCancel(Context::Background());
  // Three logged paths mean the full object's request has begun; the wait lets part of its body
  // arrive before cancelling.
  std::thread interrupt([&] {
    while (registry_.Paths().size() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ctx.Cancel();
  });
  const std::string err = ErrorOf([&] {
    fetcher_.Fetch(ctx, key_.Sign(appManifest({{"web", reference(image)}})));
  });
  interrupt.join();
  // The cancellation reaches the caller as the context's error, not as a transport or verification
  // failure.
  EXPECT_EQ(err, "context canceled");
  EXPECT_EQ(scratchFiles(cache_), std::vector<std::string>{});
  // Neither the scratch file nor the object's cache name survives the cancelled download.
  EXPECT_FALSE(std::filesystem::exists(platform::Join(cache_, hexOf(digestOf(image.fulls[0])))));
}

TEST_F(FetchTest, CredentialsAndTransport) {
  const Image image = makeImage({"layer"});
  registry_.Put("team/app", image);
  // A copy, so removing its credential leaves fetcher_ intact for the later steps.
  auto f = fetcher_;
  f.Credential = nullptr;
  EXPECT_EQ(ErrorOf([&] {
              f.Fetch(Context::Background(), key_.Sign(appManifest({{"web", reference(image)}})));
            }),
            "application artifact credential source required");
  f.Credential = [](const Context&, const std::string&) -> std::string {
    // The credential's own error reaches the caller unchanged.
    throw Error("application artifact grant scope differs");
  };
  EXPECT_EQ(ErrorOf([&] {
              f.Fetch(Context::Background(), key_.Sign(appManifest({{"web", reference(image)}})));
            }),
            "application artifact grant scope differs");
  // Both credential failures come before any request.
  EXPECT_EQ(registry_.Paths(), std::vector<std::string>{});

  // Nothing listens on port 1.
  fetcher_.RegistryOrigin = "http://127.0.0.1:1";
  // Connection failures collapse into one message.
  EXPECT_EQ(fetchError({{"web", "127.0.0.1:1/team/app@" + image.manifestDigest}}),
            "application preload transport failed");
  // A release for another key.
  fetcher_.ReleaseKey = std::string(32, 'k');
  // The signature is checked before any connection, so the unreachable origin is never tried.
  EXPECT_EQ(fetchError({{"web", "127.0.0.1:1/team/app@" + image.manifestDigest}}),
            "invalid release signature");
}

TEST(FetcherImage, SplitsReferencesOfItsOwnRegistry) {
  const std::string d = "sha256:" + std::string(64, 'a');
  struct Case {
    std::string origin;
    bool loopback;
    std::string reference;
    std::string want;  // repository, or the error
  };
  const std::string badOrigin = "invalid preload registry origin";
  const std::string other = "preload image belongs to another registry";
  const std::string badRef = "invalid preload image reference";
  // Rows by outcome: first the accepted ones. Then refused origins: plain http without Loopback or
  // on another host, another scheme, any path (even /), an empty query, a fragment, a user, no
  // scheme. Then references of another registry; these are compared as text, so an added :443 or a
  // missing :5000 differs. Last, malformed references: a tag, a digest of wrong length or case,
  // one or three path segments, %, ?, # or backslash.
  const Case cases[] = {
      {"https://registry.example", false, "registry.example/team/app@" + d, "team/app"},
      {"https://registry.example:5000", false, "registry.example:5000/team/app@" + d, "team/app"},
      {"https://[::1]:5000", false, "[::1]:5000/team/app@" + d, "team/app"},
      {"http://127.0.0.1:5000", true, "127.0.0.1:5000/team/app@" + d, "team/app"},
      {"http://localhost:5000", true, "localhost:5000/team/app@" + d, "team/app"},
      {"http://127.0.0.1:5000", false, "127.0.0.1:5000/team/app@" + d, badOrigin},
      {"http://[::1]:5000", true, "[::1]:5000/team/app@" + d, badOrigin},
      {"http://registry.example", true, "registry.example/team/app@" + d, badOrigin},
      {"ftp://registry.example", false, "registry.example/team/app@" + d, badOrigin},
      {"https://registry.example/", false, "registry.example/team/app@" + d, badOrigin},
      {"https://registry.example/v2", false, "registry.example/team/app@" + d, badOrigin},
      {"https://registry.example?", false, "registry.example/team/app@" + d, badOrigin},
      {"https://registry.example#x", false, "registry.example/team/app@" + d, badOrigin},
      {"https://user@registry.example", false, "registry.example/team/app@" + d, badOrigin},
      {"registry.example", false, "registry.example/team/app@" + d, badOrigin},
      {"", false, "registry.example/team/app@" + d, badOrigin},
      {"https://registry.example", false, "registry.example:443/team/app@" + d, other},
      {"https://registry.example:5000", false, "registry.example/team/app@" + d, other},
      {"https://registry.example", false, "other.example/team/app@" + d, other},
      {"https://registry.example", false, "registry.example.evil/team/app@" + d, other},
      {"https://registry.example", false, "registry.example/team/app:latest", badRef},
      {"https://registry.example",
       false,
       "registry.example/team/app@sha256:" + std::string(63, 'a'),
       badRef},
      {"https://registry.example",
       false,
       "registry.example/team/app@sha256:" + std::string(64, 'A'),
       badRef},
      {"https://registry.example", false, "registry.example/team/app@" + d + "a", badRef},
      {"https://registry.example", false, "registry.example/app@" + d, badRef},
      {"https://registry.example", false, "registry.example/org/team/app@" + d, badRef},
      {"https://registry.example", false, "registry.example/team%2Fx/app@" + d, badRef},
      {"https://registry.example", false, "registry.example/team/a?p@" + d, badRef},
      {"https://registry.example", false, "registry.example/team/a#p@" + d, badRef},
      {"https://registry.example", false, "registry.example/team\\x/app@" + d, badRef},
  };
  for (const auto& c : cases) {
    Fetcher f;
    f.RegistryOrigin = c.origin;
    f.Loopback = c.loopback;
    std::string got;
    const std::string err = ErrorOf([&] {
      const auto name = f.image(c.reference);
      got = name.Repository;
      EXPECT_EQ(name.Digest, d);
    });
    // A row passes when the repository or the error text equals want; the digest is checked inside
    // the call.
    EXPECT_EQ(err == "(no error)" ? got : err, c.want) << c.origin << " " << c.reference;
  }
}

class ClosureTest : public ::testing::Test {
 public:
  // The store holds only the manifest and configuration, because ValidateClosure never reads a
  // layer. The index is not in digest order, and the check does not need it to be.
  ClosureTest() {
    image_ = makeImage({"first layer", "second layer"});
    store_ = {{image_.manifestDigest, image_.manifest}, {image_.configDigest, image_.config}};
    index_.SchemaVersion = 1;
    index_.Release =
        key_.Sign(appManifest({{"web", "r.example/team/app@" + image_.manifestDigest}}));
    index_.Objects = {object(image_.manifest),
                      object(image_.config),
                      object(image_.layers[0]),
                      object(image_.layers[1])};
  }
  static Object object(const std::string& bytes) {
    return {digestOf(bytes), static_cast<std::int64_t>(bytes.size())};
  }
  std::string check() {
    return ErrorOf([&] {
      ValidateClosure([&](const std::string& digest) { return store_.at(digest); }, index_);
    });
  }

  testing::ReleaseKey key_;
  Image image_;
  std::map<std::string, std::string> store_;
  Index index_;
};

TEST_F(ClosureTest, ListsExactlyWhatTheReleaseNeeds) {
  EXPECT_EQ(check(), "(no error)");
  struct Case {
    const char* name;
    std::function<void(ClosureTest&)> change;
    std::string want;
  };
  // Traces: a stray object leaves four marked of five listed. Objects[3] is the second layer, so
  // its size off by one fails the size lookup. A manifest listed above 1 MiB is out of range
  // although its digest is present. A configuration with one diff ID fewer fails configOK against
  // the manifest.
  const Case cases[] = {
      {"an object no service needs",
       [](auto& t) { t.index_.Objects.push_back(object("stray")); },
       "unexpected preload objects"},
      {"a layer missing", [](auto& t) { t.index_.Objects.pop_back(); }, "preload layer missing"},
      {"a layer of another size",
       [](auto& t) { t.index_.Objects[3].Size += 1; },
       "preload layer missing"},
      {"the configuration missing",
       [](auto& t) { t.index_.Objects.erase(t.index_.Objects.begin() + 1); },
       "preload configuration missing"},
      {"the manifest missing",
       [](auto& t) { t.index_.Objects.erase(t.index_.Objects.begin()); },
       "preload image manifest missing"},
      {"a manifest listed above 1 MiB",
       [](auto& t) { t.index_.Objects[0].Size = (1 << 20) + 1; },
       "preload image manifest missing"},
      {"a service image without a digest",
       [](auto& t) {
         t.index_.Release = t.key_.Sign(appManifest({{"web", "r.example/team/app:latest"}}));
       },
       "invalid signed preload image"},
      {"a configuration that does not fit",
       [](auto& t) {
         imageConfig c;
         json::Decode(t.image_.config, c);
         c.RootFS.DiffIDs.pop_back();
         const std::string text = json::Encode(c);
         t.store_[t.image_.configDigest] = text;
       },
       "invalid preload image configuration"},
  };
  for (const auto& c : cases) {
    ClosureTest& t = *this;
    // Each change is applied to the valid starting state and undone afterwards.
    const auto savedIndex = index_;
    const auto savedStore = store_;
    c.change(t);
    EXPECT_EQ(check(), c.want) << c.name;
    index_ = savedIndex;
    store_ = savedStore;
  }
}

// A cached layer that fails its check is made again from its full object and renamed onto its
// name; a valid layer file is never rewritten.
TEST_F(FetchTest, ADamagedCachedLayerIsRebuilt) {
  const Image app = makeImage({"layer one", std::string(300000, 'x')});
  registry_.Put("team/app", app);
  fetch({{"web", reference(app)}});
  const std::string damaged = platform::Join(cache_, hexOf(digestOf(app.layers[1])));
  const std::string full = platform::Join(cache_, hexOf(digestOf(app.fulls[1])));
  const std::string intact = platform::Join(cache_, hexOf(digestOf(app.layers[0])));
  const platform::FileIdentity kept = platform::IdentityOf(intact);
  const auto flipByte = [&] {
    std::fstream f(damaged, std::ios::in | std::ios::out | std::ios::binary);
    // Offset 1000 lies inside the 300000-byte second layer, so its length stays right and only its
    // hash fails.
    f.seekp(1000);
    f.put('y');
  };
  struct Case {
    std::string name;
    std::function<void()> damage;
    std::vector<std::string> downloads;
  };
  // downloads are the requests each case must add: none while the full object is cached, only the
  // full object once it is removed.
  std::vector<Case> cases = {
      {"a byte changed", flipByte, {}},
      {"a byte changed, its full object gone",
       [&] {
         flipByte();
         std::filesystem::remove(full);
       },
       {"/v2/team/app/blobs/" + digestOf(app.fulls[1])}},
  };
#ifndef _WIN32
  cases.push_back({"readable by others",
                   [&] {
                     // Same bytes but readable by group and others, so the privacy check fails and
                     // the layer is rebuilt although its content is right.
                     std::filesystem::permissions(
                         damaged,
                         std::filesystem::perms::group_read | std::filesystem::perms::others_read,
                         std::filesystem::perm_options::add);
                   },
                   {}});
#endif
  // Cases run one after another on the same cache, each starting from the layer the previous case
  // rebuilt.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.damage();
    // Confirms the damage really makes the layer invalid before the rebuild is judged.
    ASSERT_FALSE(cached(Context::Background(),
                        damaged,
                        digestOf(app.layers[1]),
                        static_cast<std::int64_t>(app.layers[1].size())));
    const auto before = registry_.Paths().size();
    const auto result = fetch({{"web", reference(app)}});
    EXPECT_EQ(result.Files.at(digestOf(app.layers[1])), damaged);
    const std::vector<std::string> paths = registry_.Paths();
    EXPECT_EQ(
        std::vector<std::string>(paths.begin() + static_cast<std::ptrdiff_t>(before), paths.end()),
        c.downloads);
    EXPECT_EQ(platform::ReadBounded(damaged, 1 << 20).Data, app.layers[1]);
    EXPECT_EQ(ErrorOf([&] { privatefile::CheckFile(damaged); }), "(no error)");
    // The intact layer keeps its file identity: a valid file is never replaced.
    EXPECT_EQ(platform::IdentityOf(intact), kept);
    EXPECT_EQ(scratchFiles(cache_), std::vector<std::string>{});
  }
}

#ifndef _WIN32
// A FIFO put in place of a cache file between its check and a read is never waited on for a
// writer. Each file is opened first by its check; a cached layer found to be a FIFO there is made
// again, the other reads fail.
TEST_F(FetchTest, AFifoPutInPlaceOfACacheFileIsNotWaitedOn) {
  const Image app = makeImage({std::string(200000, 'l')});
  registry_.Put("team/app", app);
  const std::string manifest = platform::Join(cache_, hexOf(app.manifestDigest));
  const std::string config = platform::Join(cache_, hexOf(app.configDigest));
  const std::string layer = platform::Join(cache_, hexOf(digestOf(app.layers[0])));
  const std::string full = platform::Join(cache_, hexOf(digestOf(app.fulls[0])));
  struct Case {
    std::string name;
    std::string path;
    int open;
    bool damagedLayer;
    std::string want;
  };
  // open picks which opening of the path meets the FIFO: the first is the check in cached, the
  // second the read after it, and the third the read for the closure. A FIFO at the layer's check
  // only makes cached false, so the layer is rebuilt.
  const Case cases[] = {
      {"the layer, at its check", layer, 1, false, "(no error)"},
      {"the manifest, read after its check", manifest, 2, false, ""},
      {"the manifest, read for the closure", manifest, 3, false, ""},
      {"the configuration, read after its check", config, 2, false, ""},
      {"the configuration, read for the closure", config, 3, false, ""},
      {"the full object, read to rebuild a damaged layer", full, 2, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(cache_);
    fetch({{"web", reference(app)}});
    // Damaging the layer is what makes the second run open the full object at all.
    if (c.damagedLayer) {
      std::fstream f(layer, std::ios::in | std::ios::out | std::ios::binary);
      f.put('?');
    }
    const platform::testing::FifoAtOpen fifo(c.path, c.open);
    const platform::testing::WaitLimit limit;
    EXPECT_EQ(fetchError({{"web", reference(app)}}),
              c.want.empty() ? "open " + c.path + ": not a regular file" : c.want);
    EXPECT_TRUE(fifo.Swapped());
    EXPECT_EQ(scratchFiles(cache_), std::vector<std::string>{});
    if (c.want == "(no error)") {
      EXPECT_EQ(platform::ReadBounded(layer, 1 << 20).Data, app.layers[0]);
    }
  }
}
#endif

// Another run places the valid layer while this one rebuilds it: theirs keeps the name.
TEST_F(FetchTest, AValidLayerPlacedMeanwhileIsNeverReplaced) {
  const Image app = makeImage({std::string(200000, 'l')});
  registry_.Put("team/app", app);
  fetch({{"web", reference(app)}});
  const std::string layer = platform::Join(cache_, hexOf(digestOf(app.layers[0])));
  // With the full object gone, the rebuild must download it, which asks for a credential and so
  // runs the hook mid-rebuild.
  std::filesystem::remove(platform::Join(cache_, hexOf(digestOf(app.fulls[0]))));
  {
    std::fstream f(layer, std::ios::in | std::ios::out | std::ios::binary);
    f.put('?');
  }
  std::optional<platform::FileIdentity> theirs;
  // The token for the full object is asked for once the damaged layer was found.
  onCredential_ = [&] {
    if (theirs) return;
    // Remove then create gives a new file with its own identity, recorded for the comparison after
    // the run.
    std::filesystem::remove(layer);
    auto f = privatefile::Create(layer);
    f.Write(app.layers[0]);
    f.Close();
    theirs = platform::IdentityOf(layer);
  };
  EXPECT_EQ(ErrorOf([&] { fetch({{"web", reference(app)}}); }), "(no error)");
  ASSERT_TRUE(theirs);
  // The link failed, the file found there verified, so the other run's file keeps the name.
  EXPECT_EQ(platform::IdentityOf(layer), *theirs);
  EXPECT_EQ(platform::ReadBounded(layer, 1 << 20).Data, app.layers[0]);
  EXPECT_EQ(scratchFiles(cache_), std::vector<std::string>{});
}

}  // namespace
}  // namespace molv::provisionapp
