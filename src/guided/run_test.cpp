#include "guided/run.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "crypto/sha256.h"
#include "guided/flow_state.h"
#include "operator/client.h"
#include "operator/profile.h"
#include "privatefile/file.h"
#include "provision/profile.h"
#include "provision/testing/fixture.h"
#include "provision/testing/receipt.h"
#include "testing/testing.h"

namespace molv::guided {
namespace {

using molv::testing::ErrorOf;
using molv::testing::ReadFile;
using molv::testing::ScopedEnv;
using molv::testing::TempDir;
namespace pt = molv::provision::testing;

constexpr const char* kOrigin = "https://molvex.example";
const std::string kReleaseID(64, 'a');
constexpr const char* kVersion = "2026.12.1";
constexpr const char* kRetained = "\nSetup retained. Resume with: molv provision --resume ";

media::ProvisionMedia stickCard() {
  return {.SchemaVersion = 2,
          .Device = "/dev/sdb",
          .Bytes = std::int64_t{32} << 30,
          .Serial = "0123ABCD",
          .Product = "SD Card",
          .TreePath = "/sys/devices/usb1/1-1",
          .Platform = "linux",
          .SectorBytes = 512,
          .Generation = "boot-1/3"};
}

json::Object targetObject() {
  return {{"device", "/dev/nvme0n1"},
          {"model", "Samsung"},
          {"serial", "S123"},
          {"bytes", std::int64_t{500107862016}}};
}

// Every option of a non-interactive exact-target setup but the destination.
std::vector<std::string> targetWords() {
  return {"--non-interactive",
          "--yes",
          "--project",
          "field",
          "--platform",
          "nanopi-m5",
          "--topology",
          "nvme-provisioner",
          "--train",
          "none",
          "--count",
          "1",
          "--target-model",
          "Samsung",
          "--target-serial",
          "S123",
          "--target-bytes",
          "500107862016"};
}

// A guided run against fake services: a management service that issues profiles for what it is
// asked, a preparation that writes a small exact-target installer, and one card.
struct guidedWorld {
  TempDir dir;
  std::string config;
  std::string work = dir.File("setups");
  ScopedEnv url{"MOLVEX_URL", std::nullopt};
  ScopedEnv token{"MOLVEX_TOKEN", std::nullopt};
  ScopedEnv team{"MOLVEX_TEAM", std::nullopt};
  ScopedEnv project{"MOLVEX_PROJECT", std::nullopt};
  pt::TestKey releaseKey, artifactKey, platformKey;
  std::vector<std::string> requests;  // "METHOD path"
  std::vector<json::Value> bodies;
  // Replaces the issued profile's reply, or throws instead.
  std::function<void(json::Value& reply)> issue = [](json::Value&) {};
  std::string catalogue;
  int prepares = 0;
  int flashes = 0;
  media::ProvisionMedia card = stickCard();
  std::function<json::Value()> flashResult;
  std::vector<std::string> failures;
  std::function<void()> recordFails;
  std::ostringstream out, err;

  guidedWorld() {
    privatefile::EnsureDir(dir.File("molvex"));
    config = dir.File("molvex/config.json");
    op::Profile p;
    p.URL = kOrigin;
    p.Team = "acme";
    p.Project = "field";
    p.Token = "operator-token";
    op::Save(config, 1, "default", {{"default", p}});
    catalogue = json::Encode(
        json::Value(json::Object{{"releases",
                                  json::Array{json::Object{{"id", kReleaseID},
                                                           {"release",
                                                            json::Object{{"version", kVersion},
                                                                         {"board", "nanopi-m5"},
                                                                         {"medium", "nvme"}}}}}}}));
    flashResult = [this] { return written(true); };
  }

  json::Value written(bool ejected) const {
    return json::Object{{"flashed", true},
                        {"readbackVerified", true},
                        {"ejected", ejected},
                        {"safeToRemove", true},
                        {"serial", card.Serial},
                        {"imageSHA256", imageSHA()}};
  }
  static std::string imageContent() { return pt::Pattern(1 << 20); }
  static std::string imageSHA() { return crypto::Sha256Hex(imageContent()); }

  json::Value profileFor(const json::Value& body) const {
    const json::Value* count = body.Find("count");
    json::Object p{
        {"schemaVersion", body.Find("profileVersion")->GetNumber()},
        {"deviceAllowance", *count},
        {"organization", "acme"},
        {"fleet", "field"},
        {"board", "nanopi-m5"},
        {"medium", "nvme"},
        {"platformReleaseId", kReleaseID},
        {"platformVersion", kVersion},
        {"coordinator", kOrigin},
        {"token", "acme.field.batch-1.secret"},
        {"expiresAt", nullptr},
        {"batchId", "batch-1"},
        {"releasePublicKey", releaseKey.PublicBase64()},
        {"artifacts", json::Object{{"origin", kOrigin}, {"publicKey", artifactKey.PublicBase64()}}},
        {"platformPublicKeys",
         json::Object{{crypto::Sha256Hex(platformKey.Public()), platformKey.PublicBase64()}}}};
    if (const json::Value* train = body.Find("train")) p["releaseTrain"] = *train;
    return p;
  }

  provisionFlowServices services() {
    provisionFlowServices s;
    s.terminal = true;
    s.mediaWriter = true;
    s.request = [this](const Context&,
                       const op::Client&,
                       std::string_view method,
                       std::string_view path,
                       const json::Value* body,
                       const replyReader& reply) {
      const std::string key = std::string(method) + " " + std::string(path);
      requests.push_back(key);
      std::string text = "{}";
      if (key == "GET /fleets") {
        text = R"({"fleets":[{"id":"field","name":"Field\u0007units"}]})";
      } else if (key == "GET /platform-releases") {
        text = catalogue;
      } else if (key == "POST /fleets/field/provisioning-profiles") {
        bodies.push_back(*body);
        json::Value issued = profileFor(*body);
        issue(issued);
        text = json::Encode(issued);
      }
      if (reply) reply(text);
    };
    s.login = [](const Context&,
                 const std::string&,
                 const std::string&,
                 const std::string&,
                 bool,
                 const std::string&,
                 std::ostream&) { throw Error("no sign-in in tests"); };
    s.prepare = [this](const Context&,
                       const std::string&,
                       const std::string& target,
                       const std::string& output,
                       const op::Client&,
                       const std::string&,
                       std::ostream&) {
      ++prepares;
      EXPECT_FALSE(target.empty());
      pt::WritePrivate(output, imageContent());
      json::Object r = pt::CommonReceipt("nanopi-m5", "nvme", imageSHA(), 1 << 20);
      r["preparation"] = "fat16-v1";
      r["deviceAllowance"] = 1;
      r["target"] = targetObject();
      pt::WritePrivate(output + ".json", json::Encode(json::Value(r)) + "\n");
    };
    s.listMedia = [this](const Context&) { return std::vector<media::ProvisionMedia>{card}; };
    s.inspectMedia = [this](const Context&, const std::string& device) {
      if (device != card.Device) throw Error("no such card");
      return card;
    };
    s.flash = [this](const Context&,
                     const std::string& image,
                     const std::string& mediaFile,
                     bool,
                     std::ostream&) {
      ++flashes;
      EXPECT_EQ(ReadFile(image), imageContent());
      EXPECT_NE(ReadFile(mediaFile).find(card.Serial), std::string::npos);
      return flashResult();
    };
    return s;
  }

  // Runs molv provision with words and answers; the failure's text, or "" on success.
  std::string run(std::vector<std::string> words, const std::string& answers = "") {
    words.insert(words.end(), {"--config", config, "--work-dir", work, "--cache", dir.File("c")});
    std::istringstream in(answers);
    out.str("");
    err.str("");
    const provisionFlowServices s = services();
    const std::string e = ErrorOf([&] {
      guidedProvisionCommand(
          words,
          in,
          out,
          err,
          s,
          [this](const std::string& setup, const std::exception& f, const std::string& sha) {
            if (recordFails) recordFails();
            failures.push_back(std::string(f.what()) + " " + sha);
            EXPECT_TRUE(std::filesystem::is_directory(setup));
          });
    });
    return e == "(no error)" ? "" : e;
  }
  std::string resume(const std::string& id, bool yes = true) {
    std::vector<std::string> words = {"--resume", id, "--non-interactive"};
    if (yes) words.push_back("--yes");
    return run(words);
  }

  // The only setup's ID.
  std::string setupID() const {
    std::vector<std::string> ids;
    for (const auto& e : std::filesystem::directory_iterator(work)) {
      ids.push_back(e.path().filename().string());
    }
    EXPECT_EQ(ids.size(), 1u);
    return ids.empty() ? "" : ids[0];
  }
  std::string setupFile(const std::string& name) const {
    return (std::filesystem::path(work) / setupID() / name).string();
  }
  provisionFlowPlan plan() const {
    provisionFlowPlan p;
    json::Decode(ReadFile(setupFile("plan.json")), p);
    return p;
  }
  void setStage(std::string_view stage) {
    provisionFlowPlan p = plan();
    p.Stage = std::string(stage);
    saveProvisionPlan((std::filesystem::path(work) / setupID()).string(), p);
  }
  std::size_t profileRequests() const {
    return std::count(requests.begin(), requests.end(), "POST /fleets/field/provisioning-profiles");
  }
};

std::vector<std::string> withDevice(std::vector<std::string> words) {
  words.insert(words.end(), {"--device", "/dev/sdb"});
  return words;
}

TEST(GuidedRun, AnExactTargetSetupIsWrittenVerifiedAndCompleted) {
  guidedWorld w;
  ASSERT_EQ(w.run(withDevice(targetWords())), "");
  const std::string id = w.setupID();
  EXPECT_EQ(w.requests,
            (std::vector<std::string>{"GET /me",
                                      "GET /fleets/field",
                                      "GET /platform-releases",
                                      "POST /fleets/field/provisioning-profiles"}));
  ASSERT_EQ(w.bodies.size(), 1u);
  EXPECT_EQ(json::Encode(w.bodies[0]),
            R"({"count":1,"lifetimeSeconds":null,"platformReleaseId":")" + kReleaseID +
                R"(","profileVersion":2})");
  const std::string out = w.out.str();
  EXPECT_NE(out.find("Setup " + id + ". Resume with: molv provision --resume " + id + "\n"),
            std::string::npos)
      << out;
  EXPECT_TRUE(out.ends_with(
      "Media written, fully verified and ejected.\n"
      "This exact-target installer is for the identified NanoPi/NVMe only. Wait for automatic "
      "shutdown and remove the SD before booting NVMe.\n"))
      << out;
  EXPECT_EQ(w.plan().Stage, "complete");
  EXPECT_EQ(ReadFile(w.setupFile("flash.json")), json::Encode(w.written(true)) + "\n");
  EXPECT_NE(ReadFile(w.setupFile("target.json")).find("S123"), std::string::npos);
  EXPECT_EQ(w.prepares, 1);

  // A completed setup is only reported, even with --yes.
  w.requests.clear();
  EXPECT_EQ(w.resume(id), "");
  EXPECT_EQ(w.out.str(), "Setup already completed: " + id + "\n");
  EXPECT_TRUE(w.requests.empty());
  EXPECT_EQ(w.flashes, 1);
}

}  // namespace
}  // namespace molv::guided
