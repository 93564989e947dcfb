#pragma once

// A platform release published for the tests of this package: keys made afresh per run, the
// management service's record and grant, and the registry's manifest, configuration and parts,
// all answered by one loopback server.

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "operator/client.h"
#include "provision/profile.h"
#include "provision/release.h"
#include "testing/http_server.h"
#include "testing/testing.h"

namespace molv::provision::testing {

// An Ed25519 key made for one test.
class TestKey {
 public:
  TestKey();
  const std::string& Public() const { return public_; }  // 32 bytes
  std::string PublicBase64() const;
  std::string Sign(const std::string& message) const;  // 64 bytes

 private:
  std::string seed_;
  std::string public_;
};

// An application manifest of the given version for nanopi-m5, with a boot splash when asked.
std::string ManifestJSON(int version, bool bootSplash);
// The manifest as a release signed with key.
protocol::Release SignedRelease(const TestKey& key, const std::string& manifest);

// One request as the server saw it.
struct Seen {
  std::string method;
  std::string target;
  std::string authorization;
};

class Publication {
 public:
  static constexpr const char* kTeam = "acme";
  static constexpr const char* kToken = "operator-token";

  // A release whose base file is `base` in parts of partSize bytes.
  explicit Publication(std::string base = std::string(1000, 'b'), std::size_t partSize = 600);
  ~Publication();

  // The profile the service would issue for the release (schema 2, nanopi-m5 on nvme).
  ProvisioningProfile Profile() const { return profile_; }
  op::Client Client() const;
  std::string Origin() const;

  // Scripting, before or between calls.
  std::string recordJSON;                    // the record's reply body
  std::string releaseJSON;                   // the release document sent in the record, and signed
  std::string manifest;                      // the image manifest's bytes
  std::string configuration;                 // the configuration blob's bytes
  std::vector<std::string> grantReplies;     // grant reply bodies in turn; the last one repeats
  std::map<std::string, std::string> blobs;  // digest -> bytes
  // A full HTTP reply for a target ("/v2/.../blobs/sha256:..."), used once instead of the normal.
  std::map<std::string, std::vector<molv::testing::Reply>> overrides;
  // Called with each request's target before it is answered.
  std::function<void(const std::string& target)> onRequest;
  std::string base;
  std::vector<provisionPart> parts;

  // Exact request targets answered with status 200 and the body given (an application
  // registry and its grant route beside the platform release).
  std::map<std::string, std::string> routes;

  // One signed file of a release and its bytes.
  struct FileSpec {
    std::string Name;
    std::string Bytes;
  };
  // Publishes another release: for board on medium (the profile follows), with files published
  // in parts of the fixture's part size, and provisioning as the capability object's JSON (empty:
  // none).
  void SetRelease(const std::string& board, const std::string& medium,
                  const std::vector<FileSpec>& files, const std::string& provisioning);
  // Whether any part of a signed file was read from the registry.
  bool PartsRead() const;
  // Whether a request target reads a part of a signed file.
  bool IsPart(const std::string& target) const;

  // Rebuilds record, manifest and configuration from releaseJSON (signed with key).
  void Publish();
  // Rebuilds only the record from releaseJSON and manifestDigest.
  void RefreshRecord();
  std::string Repository() const;
  // The release's signed file entry.
  provisionFile File() const;
  std::vector<Seen> Requests() const;
  int GrantsIssued() const { return grants_.load(); }

  TestKey platformKey;
  TestKey releaseKey;
  std::string keyID;
  std::string releaseID;
  std::string manifestDigest;
  std::string grantToken = "registry-token";

 private:
  molv::testing::Reply answer(const std::string& raw);

  std::string fileJSON(const FileSpec& file);

  std::size_t partSize_;
  std::string board_ = "nanopi-m5";
  std::string medium_ = "nvme";
  std::set<std::string> partDigests_;
  ProvisioningProfile profile_;
  std::unique_ptr<molv::testing::TestServer> server_;
  mutable std::mutex mu_;
  std::vector<Seen> seen_;
  std::atomic<int> grants_{0};
};

// The reply to a request: status, then the body with its length.
std::string HTTPReply(int status, const std::string& body);

}  // namespace molv::provision::testing
