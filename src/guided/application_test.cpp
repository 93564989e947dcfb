/*
 * Tests the application option handling of the guided provisioning flow. The flag reconciliation
 * is driven through parseProvisionFlow, and each row compares the error text or the resulting mode
 * and delivery. The applicationService fake serves canned replies by path, records what was asked,
 * and answers any other path with a 404. Selection rows give scripted answers through an
 * istringstream, where an empty line takes the default. The last tests cover the delivery prompt's
 * default, the recognised service refusals, and catalogue lookup.
 */
#include "guided/application.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "operator/client.h"
#include "testing/testing.h"

namespace molv::guided {
namespace {

using molv::testing::ErrorOf;

// The text compared with ErrorOf's result when the call throws nothing.
constexpr const char* kNoError = "(no error)";
constexpr const char* kBothKinds = "choose --app-version or --train for application assignment";
// Sixty-four lower-case hex characters, accepted as a release digest. The "upper-case release id"
// row uses the same length in upper case and is refused.
const std::string kAppID(64, 'c');

// want is the expected error text; mode and delivery are checked only when want is kNoError.
struct normalizeCase {
  std::vector<std::string> words;
  std::string want;
  std::string mode = "";
  std::string delivery = "";
};

TEST(NormalizeApplicationOptions, ReconcilesTheApplicationOptions) {
  const std::vector<normalizeCase> cases = {
      {{}, kNoError, "", ""},
      {{"--application", "preload"}, kNoError, "version", "preload"},
      {{"--application", "preload", "--train", "beta"}, kNoError, "train", "preload"},
      {{"--application", "preload", "--train", "none"},
       "--train none conflicts with application assignment"},
      {{"--application", "preload", "--delivery", "download"},
       "--application preload conflicts with --delivery download"},
      {{"--app-version", "1.2.3"}, kNoError, "version", "preload"},
      {{"--app-version", "1.2.3", "--delivery", "download"}, kNoError, "version", "download"},
      {{"--app-version", "1.2.3", "--application", "version"}, kNoError, "version", ""},
      {{"--app-version", "1.2.3", "--application", "train"}, kBothKinds},
      {{"--app-version", "1.2.3", "--train", "beta"}, kBothKinds},
      {{"--app-version", "1.2.3", "--train", "none"},
       "--train none conflicts with application assignment"},
      {{"--train", "none"}, kNoError, "none", ""},
      {{"--train", "beta"}, kNoError, "train", ""},
      {{"--train", "beta", "--application", "version"}, kBothKinds},
      {{"--train", "none", "--delivery", "preload"},
       "enroll-only provisioning has no application image delivery"},
      {{"--application", "none", "--delivery", "download"},
       "enroll-only provisioning has no application image delivery"},
      {{"--delivery", "later"}, "--delivery must be preload or download"},
      {{"--application", "Train"}, "--application must be train, version, none or preload"},
  };
  for (const auto& c : cases) {
    std::ostringstream usage;
    provisionFlowOptions o;
    std::string label;
    for (const auto& w : c.words) label += w + " ";
    // The label joins the row's words, so a failing row can be found from the message.
    EXPECT_EQ(ErrorOf([&] { parseProvisionFlow(c.words, usage, o); }), c.want) << label;
    if (c.want != kNoError) continue;
    EXPECT_EQ(o.ApplicationMode, c.mode) << label;
    EXPECT_EQ(o.Delivery, c.delivery) << label;
  }
}

// The service's catalogue by path, and what was asked of it.
struct applicationService {
  // Looked up by path alone, so the method plays no part in which reply is served.
  std::map<std::string, std::string> replies;
  std::vector<std::string> asked;
  applicationRequest request() {
    return [this](std::string_view method, std::string_view path, const replyReader& reply) {
      asked.push_back(std::string(method) + " " + std::string(path));
      auto it = replies.find(std::string(path));
      // An unknown path fails with a 404. A row that leaves out a reply the code needs therefore
      // ends with that error instead of the expected one.
      if (it == replies.end()) throw op::APIError(404, "Not Found");
      reply(it->second);
    };
  }
};

// input holds the typed answers, one per line. replies are the canned service answers for the row,
// keyed by path.
struct selectCase {
  std::string name;
  std::vector<std::string> words;
  bool interactive;
  std::string input;
  bool preloadAllowed;
  std::map<std::string, std::string> replies;
  std::string want;
  std::string mode = "";
  std::string train = "";
  std::string version = "";
  std::string release = "";
};

TEST(SelectProvisionApplication, AsksOrChecksTheAssignment) {
  const std::string trains = R"({"trains":[{"id":"stable"},{"id":"beta"}]})";
  const std::string builds = R"({"builds":[{"version":"2.0"},{"version":"1.0"}]})";
  const std::string build2 = R"({"version":"2.0","releaseId":")" + kAppID + R"("})";
  const std::string beta = R"({"id":"beta","releaseId":")" + kAppID + R"("})";
  // In "train chosen, preloaded", the input "1\n2\n1\n" picks train, then beta as the second
  // listed train, then preload. That is why the beta train is fetched and its release id lands in
  // both version and release.
  const std::vector<selectCase> cases = {
      {"enroll only", {"--train", "none"}, false, "", true, {}, kNoError, "none", "none"},
      {"train given, non-interactive downloads",
       {"--train", "beta"},
       false,
       "",
       true,
       {},
       kNoError,
       "train",
       "beta"},
      {"train chosen, preloaded",
       {},
       true,
       "1\n2\n1\n",
       true,
       {{"/fleets/field/trains", trains}, {"/fleets/field/trains/beta", beta}},
       kNoError,
       "preload",
       "beta",
       kAppID,
       kAppID},
      {"single train still asked, default first",
       {"--application", "train"},
       true,
       "\n\n",
       false,
       {{"/fleets/field/trains", R"({"trains":[{"id":"only"}]})"}},
       kNoError,
       "train",
       "only"},
      {"no trains",
       {"--application", "train"},
       true,
       "",
       true,
       {{"/fleets/field/trains", R"({"trains":[]})"}},
       "no application release trains available"},
      {"invalid train",
       {"--train", "Beta"},
       false,
       "",
       true,
       {},
       "invalid application release train"},
      {"version chosen, download",
       {"--application", "version", "--delivery", "download"},
       true,
       "\n",
       true,
       {{"/builds", builds}, {"/builds/2.0", build2}},
       kNoError,
       "version",
       "none",
       "2.0",
       kAppID},
      {"no versions",
       {"--application", "version"},
       true,
       "",
       true,
       {{"/builds", R"({"builds":[]})"}},
       "no published application versions available"},
      {"version identity differs",
       {"--app-version", "2.0", "--delivery", "download"},
       false,
       "",
       true,
       {{"/builds/2.0", R"({"version":"2.0.0","releaseId":")" + kAppID + R"("})"}},
       "published application version identity differs"},
      {"upper-case release id",
       {"--app-version", "2.0", "--delivery", "download"},
       false,
       "",
       true,
       {{"/builds/2.0", R"({"version":"2.0","releaseId":")" + std::string(64, 'C') + R"("})"}},
       "published application version identity differs"},
      {"version escaped as one segment",
       {"--app-version", "a/b c", "--delivery", "download"},
       false,
       "",
       true,
       {{"/builds/a%2Fb%20c", R"({"version":"a/b c","releaseId":")" + kAppID + R"("})"}},
       kNoError,
       "version",
       "none",
       "a/b c",
       kAppID},
      {"non-interactive version downloads even when preload is allowed",
       {"--application", "version", "--app-version", "2.0"},
       false,
       "",
       true,
       {{"/builds/2.0", build2}},
       kNoError,
       "version",
       "none",
       "2.0",
       kAppID},
      {"preload not allowed",
       {"--app-version", "2.0"},
       false,
       "",
       false,
       {{"/builds/2.0", build2}},
       "this OS/topology does not support application preloading; use a compatible OS image or "
       "--delivery download"},
      {"train without release to preload",
       {"--application", "preload", "--train", "beta"},
       false,
       "",
       true,
       {{"/fleets/field/trains/beta", R"({"id":"beta"})"}},
       "the selected train has no application release to preload"},
      {"assignment needs a flag",
       {},
       false,
       "",
       true,
       {},
       "choose Application assignment with a CLI flag in non-interactive mode"},
      {"malformed reply",
       {"--application", "train"},
       true,
       "",
       true,
       {{"/fleets/field/trains", R"({"trains":{}})"}},
       "invalid management response"},
  };
  for (const auto& c : cases) {
    std::ostringstream usage, out;
    std::istringstream in(c.input);
    provisionFlowOptions o;
    parseProvisionFlow(c.words, usage, o);
    // Set after parsing, so every train path in the rows is under "/fleets/field".
    o.Project = "field";
    applicationService service{c.replies, {}};
    const provisionQuestions q{&in, &out, c.interactive};
    EXPECT_EQ(
        ErrorOf([&] { selectProvisionApplication(o, q, service.request(), c.preloadAllowed); }),
        c.want)
        << c.name;
    if (c.want != kNoError) continue;
    EXPECT_EQ(o.ApplicationMode, c.mode) << c.name;
    EXPECT_EQ(o.Train, c.train) << c.name;
    EXPECT_EQ(o.ApplicationVersion, c.version) << c.name;
    EXPECT_EQ(o.ApplicationReleaseID, c.release) << c.name;
  }
}

// Both passes choose beta by flag and just press Enter at the delivery prompt. The default shown
// is 1 (preload) only when preloading is allowed. Otherwise the default download leaves the mode
// as "train".
TEST(SelectProvisionApplication, DeliveryQuestionDefaultsByWhatTheImageCanCarry) {
  for (const bool preload : {true, false}) {
    std::ostringstream usage, out;
    std::istringstream in("\n");
    provisionFlowOptions o;
    parseProvisionFlow(std::vector<std::string>{"--train", "beta"}, usage, o);
    applicationService service;
    // The project is never set here, so the train path has an empty fleet segment. It is only
    // requested when preload is chosen.
    service.replies["/fleets//trains/beta"] = R"({"id":"beta","releaseId":")" + kAppID + R"("})";
    selectProvisionApplication(o, {&in, &out, true}, service.request(), preload);
    EXPECT_EQ(out.str(),
              "Application image:\n  1. Preload an image\n  2. Download after cloud connectivity "
              "established\nSelection [" +
                  std::string(preload ? "1" : "2") + "]: ");
    EXPECT_EQ(o.ApplicationMode, preload ? "preload" : "train");
  }
}

TEST(ProvisionSchemaRejected, KnowsTheServicesRefusals) {
  // Wrap is called while the APIError is being handled, and the check still finds the APIError
  // inside the result.
  auto wrapped = [](const op::APIError& e) {
    try {
      throw e;
    } catch (const Error&) {
      return Wrap("create provisioning profile");
    }
  };
  EXPECT_TRUE(provisionSchemaRejected(op::APIError(400, "Choose an application bootstrap mode")));
  EXPECT_TRUE(provisionSchemaRejected(op::APIError(400, "Invalid application bootstrap fields")));
  EXPECT_TRUE(provisionSchemaRejected(
      wrapped(op::APIError(400, "Unsupported provisioning profile version"))));
  EXPECT_FALSE(provisionSchemaRejected(op::APIError(422, "Choose an application bootstrap mode")));
  EXPECT_FALSE(provisionSchemaRejected(op::APIError(400, "choose an application bootstrap mode")));
  EXPECT_FALSE(provisionSchemaRejected(Error("Choose an application bootstrap mode")));
}

TEST(StandardProvisioningOption, LooksUpTheCatalogue) {
  const auto [option, found] = standardProvisioningOption("nanopi-m5", "sd-runtime");
  EXPECT_TRUE(found);
  EXPECT_EQ(option.Label, "Standalone SD card (no NVMe)");
  EXPECT_TRUE(option.Implemented);
  EXPECT_FALSE(standardProvisioningOption("nanopi-m5", "usb").second);
  EXPECT_FALSE(standardProvisioningOption("nanopi-m6", "sd-runtime").second);
  // A missing platform yields a default-constructed option as well as false.
  EXPECT_EQ(standardProvisioningOption("nanopi-m6", "sd-runtime").first,
            contracts::ProvisioningBurnOption{});
}

}  // namespace
}  // namespace molv::guided
