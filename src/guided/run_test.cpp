/*
 * Drives guidedProvisionCommand end to end against guidedWorld, a set of in-process fake services.
 * The fakes record every management request, count preparations and writes, and let each test
 * change the issued profile, the preparation receipt, the card or the writer's result. Tests then
 * read the setup directory back to check the saved stage and files. Many tests resume the same
 * setup to check what a later run repeats or refuses. Errors are compared as full texts, including
 * the retained-setup suffix and ID that failures carry once a setup exists.
 */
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
// The release ID shared by the catalogue and every issued profile, so that the plan's release and
// the profile's agree.
const std::string kReleaseID(64, 'a');
constexpr const char* kVersion = "2026.12.1";
// The suffix a failure carries once its setup directory exists. Tests append the setup ID to it.
constexpr const char* kRetained = "\nSetup retained. Resume with: molv provision --resume ";

// The one card the fakes list and inspect. The flash fake and the result check look at its Serial,
// and a changed Generation makes a resumed run see a different identity.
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

// The install target placed in each preparation receipt. It matches the target flags in
// targetWords, so the receipt agrees with the confirmed plan.
json::Object targetObject() {
  return {{"device", "/dev/nvme0n1"},
          {"model", "Samsung"},
          {"serial", "S123"},
          {"bytes", std::int64_t{500107862016}}};
}

// Every option of a non-interactive exact-target setup but the destination.
std::vector<std::string> targetWords() {
  // Without --device no medium is chosen, which the mode-not-settled refusal depends on.
  // withDevice adds it.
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
  // Created by the run, not by the world; tests check that it stays absent or empty after
  // refusals.
  std::string work = dir.File("setups");
  // Each of these variables is held at no value while the world lives, so the saved config alone
  // supplies the operator profile.
  ScopedEnv url{"MOLVEX_URL", std::nullopt};
  ScopedEnv token{"MOLVEX_TOKEN", std::nullopt};
  ScopedEnv team{"MOLVEX_TEAM", std::nullopt};
  ScopedEnv project{"MOLVEX_PROJECT", std::nullopt};
  pt::TestKey releaseKey, artifactKey, platformKey;
  // One entry per fake request, in order, so tests can compare whole sequences or count a single
  // kind.
  std::vector<std::string> requests;  // "METHOD path"
  std::vector<json::Value> bodies;
  // Replaces the issued profile's reply, or throws instead.
  std::function<void(json::Value& reply)> issue = [](json::Value&) {};
  std::string catalogue;
  // Changes the receipt that preparation writes, or the world while it prepares.
  std::function<void(json::Object& receipt)> preparing = [](json::Object&) {};
  int prepares = 0;
  int flashes = 0;
  media::ProvisionMedia card = stickCard();
  // Set in the constructor because the default result needs this. It gives a verified, ejected
  // write.
  std::function<json::Value()> flashResult;
  std::vector<std::string> failures;
  // When set, runs inside the failure recorder before anything is recorded, so a throw makes
  // recording itself fail.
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
    // One saved profile named default, whose team and project match the fake fleet paths.
    op::Save(config, 1, "default", {{"default", p}});
    // A catalogue with a single release for the board on nvme. Refusal cases swap in an empty
    // list.
    catalogue = json::Encode(
        json::Value(json::Object{{"releases",
                                  json::Array{json::Object{{"id", kReleaseID},
                                                           {"release",
                                                            json::Object{{"version", kVersion},
                                                                         {"board", "nanopi-m5"},
                                                                         {"medium", "nvme"}}}}}}}));
    flashResult = [this] { return written(true); };
  }

  // The writer result the run accepts. ejected false still passes as long as safeToRemove stays
  // true.
  json::Value written(bool ejected) const {
    return json::Object{{"flashed", true},
                        {"readbackVerified", true},
                        {"ejected", ejected},
                        {"safeToRemove", true},
                        {"serial", card.Serial},
                        {"imageSHA256", imageSHA()}};
  }
  // A 1 << 20 = 1048576-byte pattern. Its SHA-256 ties the prepared image, the flash check and the
  // result together.
  static std::string imageContent() { return pt::Pattern(1 << 20); }
  static std::string imageSHA() { return crypto::Sha256Hex(imageContent()); }

  // Echoes the request: its count becomes deviceAllowance and its profileVersion becomes
  // schemaVersion. The issued profile therefore agrees with the plan unless issue changes it.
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
    // A train is echoed only when the request sent one; --train none sends none.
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
      // Any path not matched here, such as GET /me or GET /fleets/field, is answered with "{}".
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
    // Writes the image, then its receipt at output plus ".json", the pair that a resume reads
    // back.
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
      // An allowance of 1 with a target matches what an exact-target plan confirms.
      r["deviceAllowance"] = 1;
      r["target"] = targetObject();
      preparing(r);
      pt::WritePrivate(output + ".json", json::Encode(json::Value(r)) + "\n");
    };
    s.listMedia = [this](const Context&) { return std::vector<media::ProvisionMedia>{card}; };
    // Returns the world's current card, so changing card between runs changes what the run
    // inspects.
    s.inspectMedia = [this](const Context&, const std::string& device) {
      if (device != card.Device) throw Error("no such card");
      return card;
    };
    // Checks that the writer receives the prepared image and a media file naming the selected
    // card's serial.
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
    // Every run is pointed at the temporary config, work directory and cache, so tests share
    // nothing.
    words.insert(words.end(), {"--config", config, "--work-dir", work, "--cache", dir.File("c")});
    std::istringstream in(answers);
    // Both streams are cleared so that out holds only this run's text.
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
            // A failure is recorded only after the setup directory exists.
            EXPECT_TRUE(std::filesystem::is_directory(setup));
          });
    });
    return e == "(no error)" ? "" : e;
  }
  // Always non-interactive; yes decides whether --yes is added.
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
    // Each test creates exactly one setup, so its ID is the single entry in the work directory.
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
  // Rewrites the saved plan's stage to mimic a run that stopped there.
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
  // The profile is requested last, only after the fleet and the catalogue have been checked.
  EXPECT_EQ(w.requests,
            (std::vector<std::string>{"GET /me",
                                      "GET /fleets/field",
                                      "GET /platform-releases",
                                      "POST /fleets/field/provisioning-profiles"}));
  ASSERT_EQ(w.bodies.size(), 1u);
  // --train none sends no train field, and the keys appear in a fixed order, so the whole body
  // compares as text.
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
  // The saved stage, the write result and the target file together show the setup finished.
  EXPECT_EQ(w.plan().Stage, "complete");
  EXPECT_EQ(ReadFile(w.setupFile("flash.json")), json::Encode(w.written(true)) + "\n");
  EXPECT_NE(ReadFile(w.setupFile("target.json")).find("S123"), std::string::npos);
  EXPECT_EQ(w.prepares, 1);

  // A completed setup is only reported, even with --yes.
  w.requests.clear();
  // Resuming a completed setup only reports it: no requests and no second write.
  EXPECT_EQ(w.resume(id), "");
  EXPECT_EQ(w.out.str(), "Setup already completed: " + id + "\n");
  EXPECT_TRUE(w.requests.empty());
  EXPECT_EQ(w.flashes, 1);
}

TEST(GuidedRun, AnInteractiveSetupAsksItsQuestionsAndSavesTheImage) {
  guidedWorld w;
  const std::string output = w.dir.File("saved.img");
  // Without --non-interactive, and with the fake reporting a terminal, the run asks. Each answer
  // line feeds the next question in order, ending with yes at the confirmation.
  ASSERT_EQ(w.run({"--platform",
                   "nanopi-m5",
                   "--topology",
                   "nvme-provisioner",
                   "--target-model",
                   "Samsung",
                   "--target-serial",
                   "S123",
                   "--target-bytes",
                   "500107862016"},
                  "3\n1\n\n2\n" + output + "\nyes\n"),
            "");
  const std::string out = w.out.str();
  for (const std::string& part : {
           std::string("Reuse this SD card between boards."),
           std::string("Application assignment:\n  1. Assign a release train\n"),
           std::string("How many devices will use this setup? (unlimited or 1–1000) [unlimited]: "),
           std::string("Enrollment key expiry:\n  1. Never expires (for shipping/storage)\n  2. 24 "
                       "hours\n  3. 7 days\n  4. 90 days\n"),
           std::string("What should this setup do?:\n  1. Write an SD card now\n  2. Save an "
                       "image file for later\n"),
           std::string("Image filename [molvex-nanopi-m5-nvme-provisioner.img]: "),
           std::string("Continue? Type yes to confirm: "),
           "Image saved and verified: " + output + "\n",
           std::string("This exact-target installer is for the identified NanoPi/NVMe only."),
       }) {
    EXPECT_NE(out.find(part), std::string::npos) << part << "\n---\n" << out;
  }
  EXPECT_EQ(ReadFile(output), guidedWorld::imageContent());
  EXPECT_EQ(w.plan().Stage, "complete");
  EXPECT_EQ(w.plan().Mode, "image");
}

TEST(GuidedRun, ARefusalAtTheConfirmationLeavesNoSetup) {
  guidedWorld w;
  std::vector<std::string> words = withDevice(targetWords());
  // --yes at index 1 is erased before --non-interactive at index 0, so the first erase does not
  // shift the second.
  words.erase(words.begin() + 1);  // --yes
  words.erase(words.begin());      // --non-interactive
  EXPECT_EQ(w.run(words, "\nno\n"), "provisioning cancelled; no media was written");
  // The refusal comes before any ID is assigned, so the work directory stays empty.
  EXPECT_TRUE(std::filesystem::is_empty(w.work));
  words.push_back("--non-interactive");
  // The answers are gone and --non-interactive is restored, so the confirmation itself is refused.
  EXPECT_EQ(w.run(words), "confirmation required; use --yes after reviewing all choices");
  EXPECT_TRUE(std::filesystem::is_empty(w.work));
}

struct planRefusal {
  std::string name;
  std::vector<std::string> words;
  // An empty string keeps the world's catalogue; a non-empty one replaces it.
  std::string catalogue;  // empty: the world's
  std::string want;
};

TEST(GuidedRun, PlansThatCannotWorkAreRefusedBeforeAnySetupExists) {
  const std::string none = R"({"releases":[]})";
  const std::vector<std::string> base = {
      "--non-interactive", "--yes", "--train", "none", "--device", "/dev/sdb"};
  auto with = [&](std::vector<std::string> extra) {
    extra.insert(extra.begin(), base.begin(), base.end());
    return extra;
  };
  auto targeted = [&](const std::string& count, const std::vector<std::string>& extra) {
    std::vector<std::string> words = with({"--platform",
                                           "nanopi-m5",
                                           "--topology",
                                           "nvme-provisioner",
                                           "--count",
                                           count,
                                           "--target-model",
                                           "Samsung",
                                           "--target-serial",
                                           "S123",
                                           "--target-bytes",
                                           "500107862016"});
    words.insert(words.end(), extra.begin(), extra.end());
    return words;
  };
  const std::vector<planRefusal> cases = {
      {"bad project",
       with({"--project", "Field", "--platform", "nanopi-m5"}),
       "",
       "invalid project"},
      {"unknown platform",
       with({"--platform", "orange-pi"}),
       "",
       "choose a supported device platform"},
      {"no image for any option",
       with({"--platform", "nanopi-m5"}),
       none,
       "no compatible guided-provisioning image is available for this platform; image adapter "
       "support and a signed publication are required"},
      {"no image for the option",
       with({"--platform", "nanopi-m5", "--topology", "sd-runtime"}),
       none,
       "no compatible guided-provisioning image is published for that platform/topology; publish "
       "an image with the current installer capability"},
      {"not an option of the board",
       with({"--platform", "raspberry-pi-5", "--topology", "nvme-provisioner"}),
       "",
       "nvme-provisioner is not a burn option for Raspberry Pi 5; choose a supported SD-based "
       "option for NanoPi or the appropriate Pi storage path"},
      {"unknown release",
       targeted("1", {"--release", "9.9.9"}),
       "",
       "the requested OS release is not in the compatible catalog page; select its exact "
       "available version"},
      {"exact target for many",
       targeted("2", {}),
       "",
       "an exact-target installer is for one device; use a current guided image for reusable "
       "batches"},
      {"mode not settled",
       {"--non-interactive",
        "--yes",
        "--train",
        "none",
        "--platform",
        "nanopi-m5",
        "--topology",
        "nvme-provisioner",
        "--count",
        "1",
        "--target-model",
        "Samsung",
        "--target-serial",
        "S123",
        "--target-bytes",
        "500107862016"},
       "",
       "choose What should this setup do? with a CLI flag in non-interactive mode"},
  };
  // Each case gets a fresh world. Every refusal must leave no setup and send no profile request.
  for (const planRefusal& c : cases) {
    guidedWorld w;
    if (!c.catalogue.empty()) w.catalogue = c.catalogue;
    EXPECT_EQ(w.run(c.words), c.want) << c.name;
    EXPECT_TRUE(std::filesystem::is_empty(w.work)) << c.name;
    EXPECT_EQ(w.profileRequests(), 0u) << c.name;
  }
}

TEST(GuidedRun, TheServicesRefusalEndsTheRunBeforeAnyFile) {
  guidedWorld w;
  provisionFlowServices s = w.services();
  s.unsupported = "guided provisioning is not supported on this host";
  std::istringstream in;
  // Only --work-dir is given, yet the run still refuses before creating it.
  const std::vector<std::string> words = {"--work-dir", w.work};
  EXPECT_EQ(ErrorOf([&] { guidedProvisionCommand(words, in, w.out, w.err, s, {}); }),
            "guided provisioning is not supported on this host");
  EXPECT_FALSE(std::filesystem::exists(w.work));
}

struct profileFailure {
  std::string name;
  std::function<void(json::Value&)> issue;
  std::string cause;
  std::string stage;
};

// A failed profile request: what the run says, the stage it leaves, and what a resume does.
TEST(GuidedRun, AProfileRequestIsSentAgainOnlyAfterASchemaRejection) {
  const std::vector<profileFailure> cases = {
      {"time-out",
       [](json::Value&) { throw Error("context deadline exceeded"); },
       "context deadline exceeded",
       "creating-profile"},
      {"other allowance",
       [](json::Value& v) { v.GetObject()["deviceAllowance"] = 2; },
       "provisioning profile allowance or train differs from the confirmed plan",
       "creating-profile"},
      {"older schema",
       [](json::Value& v) {
         v.GetObject()["schemaVersion"] = 1;
         v.GetObject().erase("deviceAllowance");
       },
       "server returned an unsupported profile or different device allowance",
       "creating-profile"},
      {"schema rejected",
       [](json::Value&) { throw op::APIError(400, "Unsupported provisioning profile version"); },
       "the management API does not support this application assignment/delivery yet; deploy the "
       "provisioning API update before resuming: request failed (400): Unsupported provisioning "
       "profile version",
       "confirmed"},
  };
  for (const profileFailure& c : cases) {
    guidedWorld w;
    w.issue = c.issue;
    const std::string e = w.run(withDevice(targetWords()));
    const std::string id = w.setupID();
    EXPECT_EQ(e, c.cause + kRetained + id) << c.name;
    EXPECT_EQ(w.plan().Stage, c.stage) << c.name;
    EXPECT_FALSE(std::filesystem::exists(w.setupFile("profile.json"))) << c.name;
    w.issue = [](json::Value&) {};
    w.requests.clear();
    // Time-outs, allowance mismatches and older schemas leave creating-profile, and a resume then
    // refuses without any request. Only the schema rejection returns the setup to confirmed, so a
    // resume there sends the request once more.
    if (c.stage == "creating-profile") {
      EXPECT_EQ(w.resume(id),
                "profile creation was interrupted before its result was saved; start a new setup "
                "rather than replay an uncertain request")
          << c.name;
      EXPECT_TRUE(w.requests.empty()) << c.name;
    } else {
      EXPECT_EQ(w.resume(id), "") << c.name;
      EXPECT_EQ(w.profileRequests(), 1u) << c.name;
      EXPECT_EQ(w.plan().Stage, "complete") << c.name;
    }
  }
}

TEST(GuidedRun, AResumeAtPreparedOrFlashPendingAsksTheServiceNothing) {
  guidedWorld w;
  // The throwing writer leaves the setup at flash-pending, with the failure recorded beside the
  // image's SHA.
  w.flashResult = []() -> json::Value { throw Error("card removed"); };
  const std::string first = w.run(withDevice(targetWords()));
  const std::string id = w.setupID();
  EXPECT_EQ(first, "card removed" + std::string(kRetained) + id);
  EXPECT_EQ(w.plan().Stage, "flash-pending");
  EXPECT_EQ(w.failures, std::vector<std::string>{"card removed " + guidedWorld::imageSHA()});

  // Failing to record the failure is said beside it.
  w.recordFails = [] { throw Error("disk full"); };
  w.requests.clear();
  EXPECT_EQ(
      w.resume(id),
      "card removed; could not retain writer diagnostics: disk full" + std::string(kRetained) + id);
  w.recordFails = nullptr;

  w.flashResult = [&w] { return w.written(true); };
  // Neither stage needs the management client, so these resumes send no request and prepare
  // nothing again.
  for (std::string_view stage : {"prepared", "flash-pending"}) {
    w.setStage(stage);
    EXPECT_EQ(w.resume(id), "") << stage;
    EXPECT_EQ(w.plan().Stage, "complete") << stage;
  }
  EXPECT_TRUE(w.requests.empty());
  EXPECT_EQ(w.prepares, 1);
}

TEST(GuidedRun, AResumeKeepsWhatAnEarlierRunFinished) {
  guidedWorld w;
  ASSERT_EQ(w.run(withDevice(targetWords())), "");
  const std::string id = w.setupID();
  // A profile saved before the stage was: continued without a second request.
  w.setStage("creating-profile");
  EXPECT_EQ(w.resume(id), "");
  // An image finished before "prepared" was saved is read back, not built again.
  w.setStage("profile-created");
  EXPECT_EQ(w.resume(id), "");
  EXPECT_EQ(w.prepares, 1);
  EXPECT_EQ(w.profileRequests(), 1u);
  EXPECT_EQ(w.plan().Stage, "complete");
  // Without --yes a resumed setup is confirmed again.
  w.setStage("prepared");
  // In non-interactive mode without --yes, the summary is still printed before the refusal.
  EXPECT_EQ(w.resume(id, false), "confirmation required; use --yes after reviewing all choices");
  EXPECT_NE(w.out.str().find("Provisioning plan"), std::string::npos);
}

// A run stopped after preparation placed the setup's image but before its receipt: the image alone
// proves nothing, so the resume prepares it again instead of failing on the missing receipt.
TEST(GuidedRun, AnImageLeftWithoutItsReceiptIsPreparedAgain) {
  guidedWorld w;
  w.flashResult = []() -> json::Value { throw Error("card removed"); };
  w.run(withDevice(targetWords()));
  const std::string id = w.setupID();
  w.setStage("profile-created");
  // Without the receipt the image cannot be checked, so the resume prepares again and prepares
  // becomes 2. The saved profile means no new profile request.
  std::filesystem::remove(w.setupFile("installer.img.json"));
  w.flashResult = [&w] { return w.written(true); };
  EXPECT_EQ(w.resume(id), "");
  EXPECT_EQ(w.prepares, 2);
  EXPECT_EQ(w.plan().Stage, "complete");
  EXPECT_EQ(w.profileRequests(), 1u);
}

// A result left by a verified write whose "complete" was never saved does not block the setup:
// the next verified write replaces it.
TEST(GuidedRun, AResultLeftByAnEarlierAttemptIsReplacedByTheNewVerifiedOne) {
  guidedWorld w;
  ASSERT_EQ(w.run(withDevice(targetWords())), "");
  const std::string id = w.setupID();
  w.setStage("flash-pending");
  // Not ejected but safe to remove, which the result check accepts.
  w.flashResult = [&w] { return w.written(false); };
  EXPECT_EQ(w.resume(id), "");
  EXPECT_TRUE(w.out.str().find("Media written, fully verified and safe to remove.\n") !=
              std::string::npos);
  EXPECT_EQ(ReadFile(w.setupFile("flash.json")), json::Encode(w.written(false)) + "\n");
  EXPECT_EQ(w.plan().Stage, "complete");
  // The first run's write and this one make 2.
  EXPECT_EQ(w.flashes, 2);
}

TEST(GuidedRun, ASwappedCardIsRefusedBeforeAnyWrite) {
  guidedWorld w;
  w.flashResult = []() -> json::Value { throw Error("card removed"); };
  w.run(withDevice(targetWords()));
  const std::string id = w.setupID();
  // Only Generation differs, which is enough for the identity comparison before the write.
  w.card.Generation = "boot-1/4";
  EXPECT_EQ(w.resume(id), "selected SD card identity changed; no write was started");
  EXPECT_EQ(w.flashes, 1);
  EXPECT_EQ(w.plan().Stage, "flash-pending");
}

struct preparedCase {
  std::string name;
  std::function<void(guidedWorld&, json::Object&)> change;
  std::string want;
};

TEST(GuidedRun, WhatPreparationLeftMustStillMatchTheConfirmedPlan) {
  const std::vector<preparedCase> cases = {
      {"another version",
       [](guidedWorld&, json::Object& r) { r["version"] = "2026.11.9"; },
       "prepared image differs from the confirmed topology/platform/version"},
      {"another install target",
       [](guidedWorld&, json::Object& r) {
         json::Object target = targetObject();
         target["serial"] = "S999";
         r["target"] = target;
       },
       "prepared image installation policy differs from the confirmed plan"},
      {"the card swapped while preparing",
       [](guidedWorld& w, json::Object&) { w.card.Serial = "OTHER"; },
       "SD card changed during preparation"},
  };
  for (const preparedCase& c : cases) {
    guidedWorld w;
    // The hook captures w, so a case can change the world as well as the receipt.
    w.preparing = [&](json::Object& r) { c.change(w, r); };
    const std::string e = w.run(withDevice(targetWords()));
    EXPECT_EQ(e, c.want + kRetained + w.setupID()) << c.name;
    // A receipt mismatch keeps the stage at prepared and leaves no media.json, with no write
    // attempted.
    EXPECT_EQ(w.plan().Stage, "prepared") << c.name;
    EXPECT_EQ(w.flashes, 0) << c.name;
    EXPECT_FALSE(std::filesystem::exists(w.setupFile("media.json"))) << c.name;
  }
}

struct resultCase {
  std::string name;
  std::function<void(json::Object&)> change;
  bool passes;
};

// A result passes only with flashed, readback verified, the card's serial as a string, the image's
// SHA, and either ejected or safe to remove.
TEST(GuidedRun, TheWritersResultMustConfirmTheExactCardAndItsReadBack) {
  const std::vector<resultCase> cases = {
      {"as written", [](json::Object&) {}, true},
      {"safe to remove", [](json::Object& r) { r["ejected"] = false; }, true},
      {"neither ejected nor safe",
       [](json::Object& r) {
         r["ejected"] = false;
         r["safeToRemove"] = false;
       },
       false},
      {"not flashed", [](json::Object& r) { r["flashed"] = false; }, false},
      {"not read back", [](json::Object& r) { r.erase("readbackVerified"); }, false},
      {"serial as a number", [](json::Object& r) { r["serial"] = 123; }, false},
      {"another serial", [](json::Object& r) { r["serial"] = "OTHER"; }, false},
      {"another image", [](json::Object& r) { r["imageSHA256"] = std::string(64, '0'); }, false},
  };
  for (const resultCase& c : cases) {
    guidedWorld w;
    w.flashResult = [&] {
      json::Value v = w.written(true);
      c.change(v.GetObject());
      return v;
    };
    const std::string e = w.run(withDevice(targetWords()));
    if (c.passes) {
      EXPECT_EQ(e, "") << c.name;
      EXPECT_EQ(w.plan().Stage, "complete") << c.name;
    } else {
      EXPECT_EQ(e,
                "writer did not confirm the exact selected media and complete written-byte "
                "readback" +
                    std::string(kRetained) + w.setupID())
          << c.name;
      EXPECT_EQ(w.plan().Stage, "flash-pending") << c.name;
      // A rejected result leaves no flash.json and keeps the stage at flash-pending.
      EXPECT_FALSE(std::filesystem::exists(w.setupFile("flash.json"))) << c.name;
    }
  }
}

TEST(GuidedRun, APreparedImageIsWrittenWithoutTheManagementService) {
  guidedWorld w;
  const std::string image = w.dir.File("installer.img");
  pt::WritePrivate(image, guidedWorld::imageContent());
  // The image and its receipt are written ahead of the run, so the run needs no management
  // requests.
  pt::WritePrivate(
      image + ".json",
      json::Encode(json::Value(pt::InstallerReceipt(guidedWorld::imageSHA(), 1 << 20))) + "\n");
  ASSERT_EQ(w.run({"--image", image, "--device", "/dev/sdb", "--non-interactive", "--yes"}), "");
  EXPECT_TRUE(w.requests.empty());
  const provisionFlowPlan plan = w.plan();
  EXPECT_EQ(plan.ImportedImage, image);
  // The receipt's allowance of 7 lies within 1..1000, so takeImage keeps it.
  EXPECT_EQ(plan.Count, op::deviceAllowance(7));
  EXPECT_EQ(plan.Stage, "complete");
  EXPECT_TRUE(w.out.str().ends_with(
      "Boot each NanoPi from this card with its NVMe installed. Wait for automatic shutdown, "
      "remove the card, then move it to the next device. Each device generates its own "
      "identity.\n"))
      << w.out.str();
}

struct setupRefusal {
  std::string name;
  std::vector<std::string> words;
  std::int64_t schema;
  std::string want;
};

TEST(GuidedRun, ASetupFileRefusesOptionsThatContradictIt) {
  const std::vector<setupRefusal> cases = {
      {"team", {"--team", "other"}, 2, "--team conflicts with the setup file"},
      {"project", {"--project", "lab"}, 2, "--project conflicts with the setup file"},
      {"train", {"--train", "stable"}, 2, "the setup file already defines train"},
      {"no expiry", {"--no-expiry"}, 2, "the setup file already defines no-expiry"},
      {"old without count",
       {},
       1,
       "this older setup file lacks its device allowance; download a current profile or supply "
       "--count explicitly"},
      {"topology", {"--topology", "sd-runtime"}, 2, "setup file and --topology disagree"},
      {"count", {"--count", "3"}, 2, "--count differs from the setup allowance"},
  };
  for (const setupRefusal& c : cases) {
    guidedWorld w;
    // A schema 2 profile for one device. Each case then overwrites its schema, with 1 used to drop
    // the allowance rule.
    json::Value profile = w.profileFor(json::Object{{"profileVersion", 2}, {"count", 1}});
    profile.GetObject()["schemaVersion"] = c.schema;
    const std::string file = w.dir.File("setup.json");
    std::ofstream(file) << json::Encode(profile);
    std::vector<std::string> words = {"--setup", file, "--non-interactive", "--yes"};
    words.insert(words.end(), c.words.begin(), c.words.end());
    EXPECT_EQ(w.run(words), c.want) << c.name;
    // Every contradiction is refused while reading the setup file, before any request.
    EXPECT_TRUE(w.requests.empty()) << c.name;
  }
}

}  // namespace
}  // namespace molv::guided
