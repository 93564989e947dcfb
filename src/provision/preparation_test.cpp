// The four preparations against one loopback publication: their refusals before any download,
// their documents as a device reads them from the configuration volume, their receipts read back,
// capacities at the layouts' bounds, and interrupts that leave nothing behind. Of the runtime
// layouts only the standalone SD card with a preload is prepared at full size here, and that plan
// is also checked as the card it is written to; the SD card without a preload, the direct disk and
// the Raspberry Pi 4 card are prepared at full size by the guided setups' black-box tests
// (tests/e2e/test_provision_guided_setups.py), the Raspberry Pi 5 on NVMe through the command
// (tests/e2e/test_provision_pi.py), and those check the same of them from outside.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <span>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "contracts/direct_nvme.h"
#include "contracts/pi_runtime.h"
#include "contracts/sd_runtime.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/encoding.h"
#include "core/flags.h"
#include "core/json.h"
#include "core/json_same.h"
#include "crypto/sha256.h"
#include "operator/output.h"
#include "platform/file.h"
#include "provision/command.h"
#include "provision/export.h"
#include "provision/internal/preparation.h"
#include "provision/prepare.h"
#include "provision/receipt.h"
#include "provision/testing/fixture.h"
#include "provision/testing/receipt.h"
#include "provisionapp/testing/image.h"
#include "provisionmedia/direct.h"
#include "provisionmedia/factory_metadata.h"
#include "provisionmedia/pi.h"
#include "provisionmedia/reader.h"
#include "provisionmedia/sd.h"
#include "provisionmedia/testing/base.h"
#include "provisionmedia/testing/cards.h"
#include "provisionmedia/testing/runtime.h"
#include "testing/testing.h"

namespace molv::provision {
namespace {

namespace fs = std::filesystem;
namespace pmedia = provisionmedia;
using molv::testing::ErrorOf;
using testing::Publication;

using molv::testing::kGiB;
// The factory release id that the test bases carry; runtime documents must contain it verbatim as
// factoryReleaseId.
const std::string& kFactory = pmedia::internal::kTestFactory;
// The content published as spi.bin. Exact-target installer documents must carry its SHA-256 as
// expectedSpiSha256.
const std::string kSPI = "signed spi firmware";

// Runs command through the shell with stderr merged into the returned text; ok, when given, is
// true only for a zero exit status. If popen fails, the result is empty and ok is left untouched.
std::string run(const std::string& command, bool* ok = nullptr) {
  std::string out;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (!p) return out;
  char buf[4096];
  // Reads until fread returns 0, appending only the n bytes that each call actually delivered.
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  const int status = ::pclose(p);
  if (ok) *ok = status == 0;
  return out;
}

// The whole content of a file, in one read: a read byte by byte costs the sanitizer builds seconds
// for the images of these tests.
std::string fileBytes(const std::string& path) {
  // The string is sized from the file's size, and a short read throws instead of returning partial
  // content.
  platform::File f = platform::OpenRead(path);
  std::string bytes(f.Size(), '\0');
  if (f.ReadAt(std::as_writable_bytes(std::span(bytes)), 0) != bytes.size()) {
    throw std::runtime_error("short read of " + path);
  }
  return bytes;
}

// The configuration file a device finds in the volume at offset of an image.
std::string deviceDocument(const std::string& image, std::int64_t offset) {
  bool ok = false;
  // mtype reads MOLVEX.CFG from the FAT volume that starts offset bytes into the image file (the
  // @@offset form), as a device would see it. MTOOLS_SKIP_CHECK relaxes mtools' checks of the
  // volume, and because stderr is merged, any failure text ends up in the expectation's message.
  const std::string text = run(
      "MTOOLS_SKIP_CHECK=1 mtype -i '" + image + "@@" + std::to_string(offset) + "' ::MOLVEX.CFG",
      &ok);
  EXPECT_TRUE(ok) << text;
  return text;
}

// A compressed base as its publication serves it, and the descriptor that signs it.
struct PublishedBase {
  // The compressed bytes, served as the installer file of the release.
  std::string XZ;
  // The descriptor that capabilities advertise as "configuration"; its OffsetBytes locates the
  // configuration volume.
  pmedia::Descriptor Signed;
};

// Builds the installer base once per process, under a mutex because tests may call this
// concurrently. The temporary folder is removed at the end of the block, after its file has been
// read into XZ, so only the bytes and the descriptor survive.
const PublishedBase& installerBase() {
  static std::mutex mu;
  static std::optional<PublishedBase> base;
  std::lock_guard lock(mu);
  if (!base) {
    const pmedia::internal::TestBase shape;
    const auto image = pmedia::internal::BuildTestBase(shape);
    molv::testing::TempDir dir;
    // The image is compressed as one range of image.size() bytes starting at offset 0.
    pmedia::internal::WriteXZImage(dir.File("base.xz"), image.size(), {{0, image}});
    base = PublishedBase{fileBytes(dir.File("base.xz")),
                         pmedia::internal::TestDescriptor(image, shape)};
  }
  return *base;
}

// directBase, sdBase and piBase come from the shared cache of built test bases, one per shape, so
// repeated tests do not build them again.
const pmedia::internal::Base& directBase() {
  return pmedia::internal::CachedBase(pmedia::internal::DirectBaseShape());
}

const pmedia::internal::Base& sdBase() {
  return pmedia::internal::CachedBase(pmedia::internal::SDBaseShape());
}

const pmedia::internal::Base& piBase(const std::string& board, const std::string& medium) {
  return pmedia::internal::CachedBase(pmedia::internal::PiBaseShape(board, medium));
}

// The compressed file of a base as a publication serves it, read once per process: the tables of
// refusals publish their release again for every case.
const std::string& publishedBytes(const pmedia::internal::Base& base) {
  static std::mutex mu;
  static std::map<std::string, std::string> read;
  std::lock_guard lock(mu);
  // Keyed by the base's path. The first caller for a path reads the file while holding the lock;
  // later callers get the same string, which lives until the process exits.
  auto it = read.find(base.Path);
  if (it == read.end()) it = read.emplace(base.Path, fileBytes(base.Path)).first;
  return it->second;
}

std::string directDescriptorJSON(const pmedia::Descriptor& image) {
  // A direct descriptor of version 1 around image, taking its format and boot firmware from the
  // DirectNVMe contract; capabilities publish it under "directNVMe".
  const auto l = contracts::DirectNVMe();
  return json::Encode(
      pmedia::DirectDescriptor{1, l.Format, image, l.BootFirmware, std::string(64, 'd')});
}

// Ends the context once the text written to it contains trigger.
class CancelOn : public std::stringbuf {
 public:
  // The tests expect a Cancel made through this copy to end the context that was passed in.
  CancelOn(const Context& ctx, std::string trigger) : ctx_(ctx), trigger_(std::move(trigger)) {}

 public:
  // sync does nothing, so flushing the stream never cancels; only written text can.
  int sync() override { return 0; }
  // The text is appended first, then the whole buffer is searched, so a trigger split across two
  // writes is still found. Once found, every later write calls Cancel again.
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    const auto r = std::stringbuf::xsputn(s, n);
    if (str().find(trigger_) != std::string::npos) ctx_.Cancel();
    return r;
  }

 private:
  Context ctx_;
  std::string trigger_;
};

// One publication, a private profile file, an output folder and a cache.
class Preparation : public ::testing::Test {
 public:
  Preparation() : pub_(std::string(100, 'x'), 1 << 20) {}

  // Publishes the release and takes the profile that the service would issue for it.
  void publish(const std::string& board, const std::string& medium,
               const std::vector<Publication::FileSpec>& files, const std::string& caps) {
    // Publishing replaces profile_, so any profile change made before a publish is lost. The
    // arrange steps therefore change the profile after publishing.
    pub_.SetRelease(board, medium, files, caps);
    profile_ = pub_.Profile();
  }
  std::string writeProfile() {
    // Each call writes a new numbered file from profile_ as it stands, so several prepares in one
    // test never share a path.
    const std::string path = dir_.File("profile-" + std::to_string(++profiles_) + ".json");
    op::PrivateOutput(path, profile_);
    return path;
  }
  void current(const std::string& topology) {
    // Schema 4 with an explicit topology and no application; preloadApplication or an arrange step
    // replaces Application afterwards when it is needed.
    profile_.SchemaVersion = 4;
    profile_.Topology = topology;
    profile_.Application = provisionApplication{"none", "", "", std::nullopt};
  }
  std::string out(const std::string& name) const { return dir_.File("out/" + name); }
  // The output folder as the preparation would make it: private.
  void outDir() const {
    // Created before a case puts a file into it, with owner-only permissions like the folder that
    // placeOutput would leave.
    fs::create_directories(out(""));
    fs::permissions(out(""), fs::perms::owner_all);
  }
  // What is left in the output folder besides the given names.
  std::vector<std::string> leftovers(const std::vector<std::string>& expected = {}) const {
    // Lists only the direct entries of out, hidden ones included, so a leftover temporary folder
    // such as .provision-… is counted. A missing out folder means nothing is left.
    std::vector<std::string> names;
    if (!fs::exists(dir_.File("out"))) return names;
    for (const auto& e : fs::directory_iterator(dir_.File("out"))) {
      const std::string name = e.path().filename().string();
      if (std::find(expected.begin(), expected.end(), name) == expected.end()) {
        names.push_back(name);
      }
    }
    return names;
  }
  std::string seedJSON() const {
    const ProvisioningProfile& p = profile_;
    // Members are in name-byte order to match seedRecord's Sorted output, and hardware and
    // bootSplash are left out, so this fits only profiles that carry neither.
    return R"({"board":)" + json::Encode(p.Board) + R"(,"coordinator":)" +
           json::Encode(p.Coordinator) + R"(,"medium":)" + json::Encode(p.Medium) +
           R"(,"releasePublicKey":)" + json::Encode(p.ReleasePublicKey) + R"(,"token":)" +
           json::Encode(p.Token) + "}";
  }
  std::string artifactsJSON() const {
    // Also in name-byte order: origin, then publicKey.
    return R"({"origin":)" + json::Encode(profile_.Artifacts.Origin) + R"(,"publicKey":)" +
           json::Encode(profile_.Artifacts.PublicKey) + "}";
  }
  std::string releaseSHA(const std::string& name) const {
    // Decodes the published release. The last file with that name wins, as with lastFile, and an
    // absent name gives an empty string.
    std::string sha;
    provisionRelease release;
    json::Decode(pub_.releaseJSON, release);
    for (const auto& f : release.Files) {
      if (f.Name == name) sha = f.Sha256;
    }
    return sha;
  }
  std::string cacheDir() const { return dir_.File("cache"); }
  // Makes the profile preload an application that the publication's server holds as a registry,
  // with the grant route beside it.
  void preloadApplication() {
    const std::string host = pub_.Origin().substr(std::string("http://").size());
    app_ = provisionapp::testing::makeImage({"application layer", std::string(300000, 'q')});
    const std::string v2 = "/v2/acme/app";
    // Serves the manifest, the config and every full layer under the registry's /v2 paths keyed by
    // digest, so the preparation can fetch each of them from this same server.
    pub_.routes[v2 + "/manifests/" + app_.manifestDigest] = app_.manifest;
    pub_.routes[v2 + "/blobs/" + app_.configDigest] = app_.config;
    for (const auto& full : app_.fulls) {
      pub_.routes[v2 + "/blobs/" + provisionapp::testing::digestOf(full)] = full;
    }
    // The capability route answers with a token and this server's own origin, so the application
    // pull goes back to the publication.
    pub_.routes["/v1/organizations/acme/fleets/p1/provisioning-artifact-capability"] =
        R"({"token":"app-token","origin":)" + json::Encode(pub_.Origin()) +
        R"(,"repository":"acme/app"})";
    // One service, started automatically, whose image is pinned by the manifest digest served
    // above.
    const std::string manifest =
        R"({"schemaVersion":6,"architecture":"arm64","services":[{"startup":"automatic",)"
        R"("name":"worker","image":)" +
        json::Encode(host + "/acme/app@" + app_.manifestDigest) + R"(,"health":"running"}]})";
    // Preload mode with version 2.0.1 and the manifest signed by the release key; the tests look
    // for 2.0.1 in the progress text and in the receipts.
    profile_.Application = provisionApplication{
        "preload", "", "2.0.1", testing::SignedRelease(pub_.releaseKey, manifest)};
  }
  // A NanoPi M5 installer release, for profiles that must be refused before its files matter.
  void publishInstallerRelease() {
    // The installer content "x" and the empty capabilities would fail if they were ever reached,
    // so a case using this release passes only if the profile alone is refused.
    publish("nanopi-m5", "nvme", {{"installer-sd.img.xz", "x"}, {"spi.bin", kSPI}}, "");
  }

  // Every path of a test lives under this folder.
  molv::testing::TempDir dir_{"molv-preparation"};
  Publication pub_;
  ProvisioningProfile profile_;
  // Collects the progress text of the prepares that are given no stream of their own.
  std::ostringstream progress_;
  // The counter that numbers the profile files writeProfile writes.
  int profiles_ = 0;
  // The image that preloadApplication builds and serves; empty otherwise.
  provisionapp::testing::Image app_;
};

// ---------------------------------------------------------------------------------------------
// Shared steps

TEST(PreparationSteps, ExtensionIsTheLastElementsOwn) {
  // Each expectation follows hasExtension's rule: only the text after the last dot counts, and
  // only when that dot lies in the last path element.
  const struct {
    const char* path;
    bool plan;
  } cases[] = {
      {"plan.molv", true},
      {"/a/b.c/plan.molv", true},
      {"C:\\cards\\plan.molv", true},
      {".molv", true},
      {"plan.MOLV", false},
      {"plan.molv.tmp", false},
      {"plan.molv/", false},
      {"plan.molv\\", false},
      {"dir.molv/plan", false},
      {"dir.molv\\plan", false},
      {"plan", false},
      {"plan.molvx", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(internal::hasExtension(c.path, ".molv"), c.plan) << c.path;
  }
}

TEST(PreparationSteps, MembersSortByTheirNamesBytes) {
  internal::Members m;
  // Byte order puts "Zeta" before "application" and "b" before "seed", and the null member sorts
  // like any other; Ordered keeps the insertion order.
  m.Add("seed", 1).Add("Zeta", 2).Add("artifacts", 3).Add("application", 4).AddNull("b");
  EXPECT_EQ(m.Sorted(), R"({"Zeta":2,"application":4,"artifacts":3,"b":null,"seed":1})");
  EXPECT_EQ(m.Ordered(), R"({"seed":1,"Zeta":2,"artifacts":3,"application":4,"b":null})");
}

TEST(PreparationSteps, TheTemporaryFolderGoesWithEverythingInIt) {
  molv::testing::TempDir dir;
  std::string path;
  {
    // While in scope, the folder exists with owner-only permissions and a name that starts with
    // the prefix.
    internal::TempFolder temp(dir.Path().string(), ".provision-");
    path = temp.Path();
    EXPECT_EQ(fs::path(path).filename().string().rfind(".provision-", 0), 0u);
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_all);
    std::ofstream(temp.File("a")) << "a";
    fs::create_directory(temp.File("d"));
    std::ofstream(temp.File("d/b")) << "b";
    // The link points at the parent folder. Removal must drop the link without following it, which
    // the later check that dir still exists confirms.
    fs::create_symlink(dir.Path(), temp.File("link"));
  }
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(fs::exists(dir.Path()));
}

TEST(PreparationSteps, ThePreloadExtentIsReadBackFromTheArtifact) {
  molv::testing::TempDir dir;
  const std::string artifact = dir.File("runtime.molv");
  const std::string bundle(3000, 'b');
  // The artifact is 512 bytes of 'a' followed by the 3000-byte bundle, so the matching extent has
  // offset 512 and length 3000.
  std::ofstream(artifact, std::ios::binary) << std::string(512, 'a') << bundle;
  const provisionapp::Descriptor extent{
      1, "molvex-bundle-v1", 512, 3000, crypto::Sha256Hex(bundle), std::string(64, 'r')};
  const auto check = [&](provisionapp::Descriptor d, const Context& ctx = Context::Background()) {
    return ErrorOf([&] { internal::checkPreloadExtent(ctx, artifact, d); });
  };
  EXPECT_EQ(check(extent), "(no error)");
  const std::string differs = "prepared standalone application extent differs";
  auto shifted = extent;
  // One byte earlier, the hashed bytes start with an 'a' and miss the last 'b', so the digests
  // differ.
  shifted.OffsetBytes = 511;
  EXPECT_EQ(check(shifted), differs);
  auto longer = extent;
  longer.Bytes = 3001;  // the artifact ends inside the extent
  EXPECT_EQ(check(longer), differs);
  const Context cancelled = Context::WithCancel(Context::Background());
  cancelled.Cancel();
  // With the context already cancelled, the error is the context's own rather than the mismatch
  // text.
  EXPECT_EQ(check(extent, cancelled), "context canceled");
  // A missing artifact fails at open, before any hashing, with the platform's error text.
  EXPECT_TRUE(ErrorOf([&] {
                internal::checkPreloadExtent(Context::Background(), dir.File("none"), extent);
              }).ends_with("no such file or directory"));
}

TEST(PreparationSteps, AnInterruptBeforeTheExportPlacesNothing) {
  molv::testing::TempDir dir;
  const std::string artifact = dir.File("installer.img");
  // A 1 MiB patterned artifact with a matching installer receipt beside it, so checkAndExport has
  // a valid pair to read.
  const std::string content = testing::Pattern(1 << 20);
  testing::WritePrivate(artifact, content);
  testing::WritePrivate(
      artifact + ".json",
      json::Encode(json::Value(testing::InstallerReceipt(
          crypto::Sha256Hex(content), static_cast<std::int64_t>(content.size())))));
  const Context cancelled = Context::WithCancel(Context::Background());
  cancelled.Cancel();
  const std::string output = dir.File("board.img");
  // Cancelled before the call, so the first ctx.Check throws; neither the output nor its receipt
  // appears.
  EXPECT_EQ(ErrorOf([&] { internal::checkAndExport(cancelled, artifact, output); }),
            "context canceled");
  EXPECT_FALSE(fs::exists(output));
  EXPECT_FALSE(fs::exists(output + ".json"));
  // With a live context the same pair exports, and the placed copy reads back with the artifact's
  // digest.
  internal::checkAndExport(Context::Background(), artifact, output);
  EXPECT_EQ(readPreparedImage(Context::Background(), output).ImageSHA256,
            crypto::Sha256Hex(content));
}

// ---------------------------------------------------------------------------------------------
// Installer

class Installer : public Preparation {
 public:
  // Every Installer test starts from a full, valid installer release; tests republish whenever
  // they need something else.
  void SetUp() override { publishInstaller(capabilities()); }
  std::string capabilities(const std::string& extra = "") const {
    // Advertises single-NVMe target selection, the installer base's configuration descriptor and
    // manifest version 9. extra is spliced in before the closing brace, so it must begin with a
    // comma.
    return R"({"schemaVersion":1,"targetSelection":"single-nvme-v1","configuration":)" +
           json::Encode(installerBase().Signed) + R"(,"applicationManifestVersions":[9])" + extra +
           "}";
  }
  void publishInstaller(const std::string& caps, std::vector<Publication::FileSpec> files = {}) {
    // The default files are the compressed installer base and the signed SPI content.
    if (files.empty()) files = {{"installer-sd.img.xz", installerBase().XZ}, {"spi.bin", kSPI}};
    publish("nanopi-m5", "nvme", files, caps);
  }
  std::string target() {
    const std::string path = dir_.File("target.json");
    // Removed first, so a second call within one test can write the target again.
    fs::remove(path);
    // A 512 GiB drive; the device document carries it as 549755813888 bytes (512 × 2^30).
    op::PrivateOutput(path, ProvisionTarget{"/dev/nvme0n1", "Drive", "S123", 512 * kGiB});
    return path;
  }
  std::string prepare(const std::string& targetPath = "",
                      const Context& ctx = Context::Background(),
                      std::ostream* progress = nullptr) {
    // Returns the error text or "(no error)". Progress goes to progress_ unless a stream is given.
    const std::string profile = writeProfile();
    return ErrorOf([&] {
      prepareProvisioning(ctx,
                          {.ProfilePath = profile,
                           .Output = out("installer.img"),
                           .CacheDir = cacheDir(),
                           .InstallTarget = targetPath},
                          pub_.Client(),
                          progress ? *progress : progress_);
    });
  }
};

TEST_F(Installer, AReusableInstallerCarriesTheSelectorAndTheSeed) {
  // The first progress line names the release check; the decompression line must appear later in
  // the text.
  ASSERT_EQ(prepare(), "(no error)");
  EXPECT_EQ(progress_.str().substr(0, progress_.str().find('\n') + 1),
            "Verifying the signed platform release\u2026\n");
  EXPECT_NE(progress_.str().find("\nDecompressing and verifying the signed image, then adding the "
                                 "FAT configuration\u2026\n"),
            std::string::npos)
      << progress_.str();
  // Only the image and its receipt remain; the temporary folder is gone.
  EXPECT_EQ(leftovers({"installer.img", "installer.img.json"}), std::vector<std::string>{});

  const std::string expected =
      R"({"control":{"authorizedKeys":[],"deviceAllowance":5,"eraseTarget":true,)"
      R"("installSpi":true,"lab":true,"powerOff":true,"seed":)" +
      seedJSON() +
      R"(,"spiPolicy":"backup-and-replace-v1","targetSelector":{"kind":"single-nvme",)"
      R"("minimumBytes":11811160064},"version":2,"workloadPolicy":{"artifacts":)" +
      artifactsJSON() + R"(}},"factoryReleaseId":)" +
      json::Encode(installerBase().Signed.FactoryReleaseId) + R"(,"schemaVersion":1})";
  // Read at the configuration volume's offset taken from the signed descriptor.
  EXPECT_EQ(deviceDocument(out("installer.img"), installerBase().Signed.OffsetBytes), expected);

  const provisionPrepared r = readPreparedImage(Context::Background(), out("installer.img"));
  EXPECT_EQ(r.ImageBytes, installerBase().Signed.ImageBytes);
  // The receipt's digest covers the whole prepared file.
  EXPECT_EQ(r.ImageSHA256, crypto::Sha256Hex(fileBytes(out("installer.img"))));
  const std::string receipt = R"({"schemaVersion":1,"prepared":true,"board":"nanopi-m5",)"
                              R"("medium":"nvme","version":"1.2.3","releaseId":")" +
                              pub_.releaseID + R"(","baseSHA256":")" +
                              releaseSHA("installer-sd.img.xz") + R"(","imageSHA256":")" +
                              r.ImageSHA256 + R"(","imageBytes":)" + std::to_string(r.ImageBytes) +
                              R"(,"preparation":"fat16-v1","privateProvisioningMedia":true,)"
                              R"("physicalBootQualified":false,"deviceKeysGenerated":false,)"
                              R"("sshKeysIncluded":false,"targetSelector":{"kind":"single-nvme",)"
                              R"("minimumBytes":11811160064},"deviceAllowance":5})";
  const std::string written = molv::testing::ReadFile(out("installer.img.json"));
  // Compared as JSON values rather than as text, because the expected text lists the members in a
  // different order from the written receipt.
  EXPECT_TRUE(json::sameJSON(written, receipt)) << written;
  // The receipt must be readable and writable by its owner only.
  EXPECT_EQ(fs::status(out("installer.img.json")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(Installer, AnExactTargetTakesTheLastSPIDigestAndAnObserver) {
  // spi.bin is published twice. The document must carry the digest of the later entry, kSPI, not
  // of "first".
  publishInstaller(
      capabilities(R"(,"statusProtocol":"udp-hmac-sha256-v1")"),
      {{"spi.bin", "first"}, {"installer-sd.img.xz", installerBase().XZ}, {"spi.bin", kSPI}});
  // A direct-topology profile is prepared as an exact-target installer when given a target.
  profile_.SchemaVersion = 3;
  profile_.Topology = "nvme-direct";
  ASSERT_EQ(prepare(target()), "(no error)");
  const provisionPrepared r = readPreparedImage(Context::Background(), out("installer.img"));
  // An advertised status protocol adds an observer, and a target replaces the selector.
  ASSERT_TRUE(r.Observer);
  ASSERT_TRUE(r.Target);
  EXPECT_FALSE(r.TargetSelector);
  EXPECT_EQ(r.Observer->FactoryReleaseID, installerBase().Signed.FactoryReleaseId);
  // An exact-target document is version 1: it carries expectedSpiSha256 and the target's device,
  // model, serial and 549755813888 bytes, and it has no allowance.
  const std::string expected =
      R"({"control":{"authorizedKeys":[],"eraseTarget":true,"expectedSpiSha256":")" +
      crypto::Sha256Hex(kSPI) + R"(","installSpi":true,"lab":true,"powerOff":true,"seed":)" +
      seedJSON() +
      R"(,"target":{"device":"/dev/nvme0n1","model":"Drive","serial":"S123","bytes":549755813888},)"
      R"("version":1,"workloadPolicy":{"artifacts":)" +
      artifactsJSON() + R"(}},"factoryReleaseId":)" +
      json::Encode(installerBase().Signed.FactoryReleaseId) + R"(,"observer":)" +
      json::Encode(*r.Observer) + R"(,"schemaVersion":1})";
  EXPECT_EQ(deviceDocument(out("installer.img"), installerBase().Signed.OffsetBytes), expected);
  const std::string written = molv::testing::ReadFile(out("installer.img.json"));
  // For an exact target the receipt leaves out both deviceAllowance and targetSelector.
  EXPECT_EQ(written.find("deviceAllowance"), std::string::npos) << written;
  EXPECT_EQ(written.find("targetSelector"), std::string::npos) << written;
}

TEST_F(Installer, RefusalsBeforeAnyDownload) {
  const std::string good = capabilities();
  // Each case publishes the good release and then arranges one fault. Every refusal must come
  // before any part is downloaded and must leave nothing behind.
  const struct {
    const char* name;
    std::function<void(Installer&)> arrange;
    // When set, prepare is given a freshly written exact-target file.
    bool withTarget;
    std::string text;
  } cases[] = {
      {"expired",
       [](Installer& t) { t.profile_.ExpiresAt = NowMillis() - 1; },
       false,
       "provisioning profile has expired"},
      {"output",
       [](Installer& t) {
         t.outDir();
         // An empty file at the output path is enough to be refused.
         std::ofstream(t.out("installer.img"));
       },
       false,
       "refuse replacement provisioning image"},
      {"dangling link at the output",
       [](Installer& t) {
         t.outDir();
         // A symlink that points nowhere also counts as an existing output.
         fs::create_symlink(t.dir_.File("nowhere"), t.out("installer.img"));
       },
       false,
       "refuse replacement provisioning image"},
      {"receipt",
       [](Installer& t) {
         t.outDir();
         // An existing receipt alone blocks the preparation as well.
         std::ofstream(t.out("installer.img.json"));
       },
       false,
       "refuse replacement provisioning receipt"},
      {"schema 3 without a target",
       [](Installer& t) {
         // A direct-topology profile with no target cannot become a guided installer.
         t.profile_.SchemaVersion = 3;
         t.profile_.Topology = "nvme-direct";
       },
       false,
       "guided installation requires a current provisioning profile; download one from the "
       "dashboard"},
      {"schema 1 without a target",
       [](Installer& t) { t.profile_.SchemaVersion = 1; },
       false,
       "guided installation requires a current provisioning profile; download one from the "
       "dashboard"},
      {"no single-nvme selection",
       [](Installer& t) {
         std::string caps = t.capabilities();
         // Swaps the 14-character selection name for another one and leaves the rest of the
         // capabilities as they are.
         caps.replace(caps.find("single-nvme-v1"), 14, "self-sd-v1");
         t.publishInstaller(caps);
       },
       false,
       "this OS image predates guided installation; select an image advertising single-nvme-v1"},
      {"unlimited",
       [](Installer& t) { t.profile_.DeviceAllowance = op::deviceAllowance(-1); },
       false,
       "this signed OS image does not support unlimited installer reuse; select a current image"},
      {"no configuration",
       [](Installer& t) {
         // Capabilities with no configuration member at all.
         t.publishInstaller(R"({"schemaVersion":1,"targetSelection":"single-nvme-v1"})");
       },
       true,
       "select a signed OS image with a FAT configuration partition for native preparation"},
      {"null configuration",
       [](Installer& t) {
         t.publishInstaller(
             R"({"schemaVersion":1,"targetSelection":"single-nvme-v1","configuration":null})");
       },
       true,
       "select a signed OS image with a FAT configuration partition for native preparation"},
      {"no spi",
       [](Installer& t) {
         // A release that lacks spi.bin.
         t.publishInstaller(t.capabilities(), {{"installer-sd.img.xz", installerBase().XZ}});
       },
       true,
       "complete signed installer/SPI identities required"},
      {"no installer",
       [](Installer& t) {
         // A release whose installer file has a different name from the expected one.
         t.publishInstaller(t.capabilities(), {{"spi.bin", kSPI}, {"installer.img.xz", "x"}});
       },
       true,
       "complete signed installer/SPI identities required"},
      {"preload without support",
       [](Installer& t) {
         // A current profile that preloads an application, while the capabilities advertise no
         // preload support.
         t.current("nvme-provisioner");
         t.profile_.Application = provisionApplication{
             "preload",
             "",
             "1.0.0",
             testing::SignedRelease(t.pub_.releaseKey, testing::ManifestJSON(9, false))};
       },
       false,
       "selected OS cannot preload applications; choose an updated OS image or download from a "
       "train when first online"},
  };
  // Each case clears the outputs and republishes first, so the cases do not depend on each other.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(out(""));
    publishInstaller(good);
    c.arrange(*this);
    EXPECT_EQ(prepare(c.withTarget ? target() : ""), c.text);
    // False means no part of the release was fetched before the refusal.
    EXPECT_FALSE(pub_.PartsRead());
    // The output names are excluded because some cases create them before preparing.
    for (const auto& name : leftovers({"installer.img", "installer.img.json"})) {
      ADD_FAILURE() << "left behind: " << name;
    }
  }
}

TEST_F(Installer, APreloadFollowsTheImage) {
  // Advertising sd-application-tail-v1 lets the installer append the bundle after the image.
  publishInstaller(capabilities(R"(,"applicationPreload":"sd-application-tail-v1")"));
  current("nvme-provisioner");
  preloadApplication();
  ASSERT_EQ(prepare(), "(no error)");
  EXPECT_NE(progress_.str().find("Downloading and verifying application 2.0.1 for offline first "
                                 "boot\u2026\n"),
            std::string::npos)
      << progress_.str();
  const provisionPrepared r = readPreparedImage(Context::Background(), out("installer.img"));
  ASSERT_TRUE(r.Application);
  const std::int64_t base = installerBase().Signed.ImageBytes;
  // The bundle starts where the base image ends, and the image grows by exactly the bundle's size.
  EXPECT_EQ(r.Application->OffsetBytes, base);
  EXPECT_EQ(r.ImageBytes, base + r.Application->Bytes);
  EXPECT_EQ(r.ApplicationVersion, "2.0.1");
  EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(out("installer.img"))), r.ImageBytes);
  const std::string document =
      deviceDocument(out("installer.img"), installerBase().Signed.OffsetBytes);
  const std::string application = R"({"application":)" + json::Encode(*r.Application) + ",";
  // The device document starts with the same application descriptor as the receipt.
  EXPECT_EQ(document.substr(0, application.size()), application) << document;
  EXPECT_EQ(leftovers({"installer.img", "installer.img.json"}), std::vector<std::string>{});
}

TEST_F(Installer, AllowanceFiveNeedsNoUnlimitedSupport) {
  // An allowance of 5 is finite, so the refusal of unlimited reuse does not apply.
  profile_.DeviceAllowance = op::deviceAllowance(5);
  EXPECT_EQ(prepare(), "(no error)");
}

TEST_F(Installer, AnUnknownStatusProtocolLeavesNothing) {
  publishInstaller(capabilities(R"(,"statusProtocol":"udp-hmac-sha512-v9")"));
  // The unknown protocol is refused, and the output folder is left empty.
  EXPECT_EQ(prepare(), "unsupported signed provisioning status protocol");
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST_F(Installer, InterruptsLeaveNoOutputAndNoTemporaryFolder) {
  // Two interrupt points: during the download (empty trigger) and when the decompression progress
  // line is printed.
  for (const std::string trigger : {"", "Decompressing"}) {
    SCOPED_TRACE(trigger);
    // The cache is cleared so that each round downloads again.
    fs::remove_all(cacheDir());
    const Context ctx = Context::WithCancel(Context::Background());
    // With the empty trigger, CancelOn waits for text the progress lines here do not contain,
    // which leaves cancellation to onRequest.
    CancelOn buf(ctx, trigger.empty() ? "\x01" : trigger);
    std::ostream progress(&buf);
    if (trigger.empty()) {
      // During the download: the first part request ends the context.
      pub_.onRequest = [&](const std::string& t) {
        if (pub_.IsPart(t)) ctx.Cancel();
      };
    }
    const std::string error = prepare("", ctx, &progress);
    // A transfer cut short fails its part check; a request not yet answered, the context's error.
    EXPECT_TRUE(error.ends_with("context canceled") ||
                (trigger.empty() && error == "downloaded platform part failed verification"))
        << error;
    // Unhooked so that later requests are not cancelled.
    pub_.onRequest = nullptr;
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
  }
}

// ---------------------------------------------------------------------------------------------
// Direct NVMe

class Direct : public Preparation {
 public:
  // Every Direct test starts from a direct release and a schema 3 nvme-direct profile.
  void SetUp() override {
    publishDirect(capabilities());
    profile_.SchemaVersion = 3;
    profile_.Topology = "nvme-direct";
  }
  static std::string capabilities() {
    // Direct capabilities: no target selection, plus the direct NVMe descriptor built from the
    // direct base.
    return R"({"schemaVersion":1,"targetSelection":"none","directNVMe":)" +
           directDescriptorJSON(directBase().Signed) + "}";
  }
  void publishDirect(const std::string& caps, const std::string& file = "runtime-nvme.img.xz") {
    // Schema and topology are set again because publish replaced profile_.
    publish("nanopi-m5", "nvme", {{file, publishedBytes(directBase())}}, caps);
    profile_.SchemaVersion = 3;
    profile_.Topology = "nvme-direct";
  }
  // diskBytes is the capacity of the disk the plan is made for.
  std::string prepare(std::int64_t diskBytes, const std::string& name = "direct.molv") {
    const std::string profile = writeProfile();
    return ErrorOf([&] {
      prepareDirectProvisioning(Context::Background(),
                                {.ProfilePath = profile,
                                 .Output = out(name),
                                 .CacheDir = cacheDir(),
                                 .DiskBytes = diskBytes},
                                pub_.Client(),
                                progress_);
    });
  }
};

TEST_F(Direct, RefusalsBeforeAnyDownload) {
  // output is the name given to prepare, so the name checks run with an otherwise valid setup.
  const struct {
    const char* name;
    std::function<void(Direct&)> arrange;
    std::string output;
    std::string text;
  } cases[] = {
      {"capitals", [](Direct&) {}, "direct.MOLV", "direct NVMe output must be a .molv write plan"},
      {"suffix",
       [](Direct&) {},
       "direct.molv.tmp",
       "direct NVMe output must be a .molv write plan"},
      {"folder", [](Direct&) {}, "direct.molv/", "direct NVMe output must be a .molv write plan"},
      {"installer profile",
       [](Direct& t) {
         // A schema 2 installer profile with no topology.
         t.profile_.SchemaVersion = 2;
         t.profile_.Topology = "";
       },
       "direct.molv",
       "direct NVMe requires an explicit direct-topology setup"},
      {"schema 4 installer",
       [](Direct& t) { t.current("nvme-provisioner"); },
       "direct.molv",
       "direct NVMe requires an explicit direct-topology setup"},
      {"preload",
       [](Direct& t) {
         // A direct profile that preloads, which the direct adapter refuses.
         t.current("nvme-direct");
         t.profile_.Application = provisionApplication{
             "preload",
             "",
             "1.0.0",
             testing::SignedRelease(t.pub_.releaseKey, testing::ManifestJSON(9, false))};
       },
       "direct.molv",
       "application preloading is not yet admitted by the direct NVMe adapter"},
      {"expired",
       [](Direct& t) { t.profile_.ExpiresAt = NowMillis() - 1; },
       "direct.molv",
       "provisioning profile has expired"},
      {"output",
       [](Direct& t) {
         t.outDir();
         // An existing receipt beside the plan blocks the output.
         std::ofstream(t.out("direct.molv.json"));
       },
       "direct.molv",
       "output already exists; choose a new image filename"},
      {"no capability",
       [](Direct& t) {
         // Capabilities that lack the directNVMe member.
         t.publishDirect(R"({"schemaVersion":1,"targetSelection":"single-nvme-v1"})");
       },
       "direct.molv",
       "selected signed OS lacks direct NVMe first-boot support"},
      {"null capability",
       [](Direct& t) {
         t.publishDirect(
             R"({"schemaVersion":1,"targetSelection":"single-nvme-v1","directNVMe":null})");
       },
       "direct.molv",
       "selected signed OS lacks direct NVMe first-boot support"},
      {"unlimited",
       [](Direct& t) { t.profile_.DeviceAllowance = op::deviceAllowance(-1); },
       "direct.molv",
       "selected OS lacks unlimited setup support"},
      {"no base",
       [](Direct& t) { t.publishDirect(capabilities(), "runtime-sd.img.xz"); },
       "direct.molv",
       "signed direct runtime image is absent"},
  };
  // Every case starts from the same valid release and profile.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(out(""));
    publishDirect(capabilities());
    profile_.SchemaVersion = 3;
    profile_.Topology = "nvme-direct";
    // Reset so that only the preload case carries an application.
    profile_.Application.reset();
    c.arrange(*this);
    EXPECT_EQ(prepare(11 * kGiB, c.output), c.text);
    EXPECT_FALSE(pub_.PartsRead());
    // The receipt name is excluded because the output case creates it itself.
    EXPECT_EQ(leftovers({"direct.molv.json"}), std::vector<std::string>{});
  }
  // The output's name is looked at before the profile is read.
  EXPECT_EQ(ErrorOf([&] {
              // The profile path names no file, so reaching the profile would give a different
              // error.
              prepareDirectProvisioning(Context::Background(),
                                        {.ProfilePath = dir_.File("none.json"),
                                         .Output = out("x.molv.tmp"),
                                         .CacheDir = cacheDir(),
                                         .DiskBytes = 11 * kGiB},
                                        pub_.Client(),
                                        progress_);
            }),
            "direct NVMe output must be a .molv write plan");
}

TEST_F(Direct, CapacitiesPastTheBoundsAreRefusedByThePlanWithTheBaseCached) {
  // The error Validate gives for a plan with a 1-byte disk, used to show that Validate does
  // refuse.
  const std::string planText = ErrorOf([] {
    pmedia::DirectPlan{1, "nvme-write-plan-v1", 1, 1}.Validate();
  });
  const auto l = contracts::DirectNVMe();
  // Just below 11 GiB, just above 16 TiB (16 << 40), and 11 GiB + 1, which is not a whole number
  // of 512-byte sectors. Each case expects exactly the error Validate gives for that disk with the
  // layout's image size.
  for (const std::int64_t disk : {11 * kGiB - 512, (std::int64_t{16} << 40) + 512, 11 * kGiB + 1}) {
    SCOPED_TRACE(disk);
    EXPECT_EQ(prepare(disk), ErrorOf([&] {
                pmedia::DirectPlan{1, "nvme-write-plan-v1", disk, l.ImageBytes()}.Validate();
              }));
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
  }
  EXPECT_NE(planText, "(no error)");
  // The base was downloaded and cached under its release digest before the plan was refused.
  EXPECT_TRUE(fs::exists(cacheDir() + "/" + releaseSHA("runtime-nvme.img.xz") + ".img.xz"));
}

// ---------------------------------------------------------------------------------------------
// SD and Pi runtimes

class Runtime : public Preparation {
 public:
  static std::string sdCapabilities() {
    // Self-SD selection with the SD base's configuration descriptor.
    return R"({"schemaVersion":1,"targetSelection":"self-sd-v1","configuration":)" +
           json::Encode(sdBase().Signed) + "}";
  }
  static std::string piCapabilities(const std::string& board, const std::string& medium,
                                    const std::string& extra = "") {
    // Pi runtime selection with the Pi base's configuration descriptor; extra is spliced in before
    // the closing brace and must begin with a comma.
    return R"({"schemaVersion":1,"targetSelection":"pi-runtime-v1","configuration":)" +
           json::Encode(piBase(board, medium).Signed) + extra + "}";
  }
  void publishSD(const std::string& caps, const std::string& file = "runtime-sd.img.xz") {
    publish("nanopi-m5", "sd", {{file, publishedBytes(sdBase())}}, caps);
    // The topology is set after publish because publish replaced profile_.
    current("sd-runtime");
  }
  void publishPi(const std::string& board, const std::string& medium, const std::string& caps,
                 const std::string& topology) {
    publish(board,
            medium,
            {{"runtime-" + medium + ".img.xz", publishedBytes(piBase(board, medium))}},
            caps);
    current(topology);
  }
  std::string prepareSD(std::int64_t diskBytes, const std::string& name = "card.molv") {
    const std::string profile = writeProfile();
    return ErrorOf([&] {
      prepareSDProvisioning(Context::Background(),
                            {.ProfilePath = profile,
                             .Output = out(name),
                             .CacheDir = cacheDir(),
                             .DiskBytes = diskBytes},
                            pub_.Client(),
                            progress_);
    });
  }
  // The runtime document for a profile without an application, with null application members and
  // every member in name-byte order.
  std::string runtimeDocument(const std::string& topology) const {
    return R"({"application":null,"applicationRelease":null,"artifacts":)" + artifactsJSON() +
           R"(,"factoryReleaseId":")" + kFactory + R"(","schemaVersion":1,"seed":)" + seedJSON() +
           R"(,"topology":")" + topology + R"("})";
  }
};

// The one full-size standalone SD preparation with a preload: the journey to the saved plan, its
// receipt read back, and the plan as the card it is written to, with the bundle in front of the
// card's backup GPT.
TEST_F(Runtime, APreloadSitsInFrontOfTheCardsBackupGPT) {
  std::string caps = sdCapabilities();
  // Inserts preload support and manifest version 9 before the capabilities' closing brace.
  caps.insert(
      caps.size() - 1,
      R"(,"applicationPreload":"sd-application-tail-v1","applicationManifestVersions":[9])");
  publishSD(caps);
  preloadApplication();
  const std::int64_t card = 16 * kGiB;
  ASSERT_EQ(prepareSD(card), "(no error)");
  const std::string image = out("card.molv");
  const provisionPrepared r = readPreparedImage(Context::Background(), image);
  ASSERT_TRUE(r.Application && r.SD);
  const std::int64_t bundle = r.Application->Bytes;
  const std::int64_t base = contracts::SDRuntime().ImageBytes();
  EXPECT_EQ(r.SD->ApplicationBytes, bundle);
  // In the image, the bundle starts 16896 bytes (33 sectors of 512) before the base's end, where
  // the base's backup GPT was.
  EXPECT_EQ(r.Application->OffsetBytes, base - 16896);
  EXPECT_EQ(r.ApplicationVersion, "2.0.1");
  provisionapp::Descriptor onCard = *r.Application;
  // On the card, the bundle sits just before the card's own 33-sector backup GPT: card − bundle −
  // 16896.
  onCard.OffsetBytes = card - bundle - 16896;
  const std::string expected =
      R"({"application":)" + json::Encode(onCard) + R"(,"applicationRelease":)" +
      json::Encode(*profile_.Application->Release) + R"(,"artifacts":)" + artifactsJSON() +
      R"(,"factoryReleaseId":")" + kFactory + R"(","schemaVersion":1,"seed":)" + seedJSON() +
      R"(,"topology":"sd-runtime"})";
  EXPECT_EQ(deviceDocument(image, contracts::SDRuntime().ConfigOffsetBytes), expected);
  EXPECT_EQ(leftovers({"card.molv", "card.molv.json"}), std::vector<std::string>{});

  // The base's bytes with the document's volume, the bundle where the base's backup GPT was and
  // the card's own tables, every zero stretch a hole.
  const auto ranges = r.SD->Ranges();
  // Three ranges; the middle one carries the bundle to its place on the card.
  ASSERT_EQ(ranges.size(), 3u);
  EXPECT_EQ(ranges[1], (pmedia::WriteRange{10'789'830'144, card - bundle - 16'896, bundle}));
  const std::string inImage = dir_.File("bundle-in-image.bin");
  pmedia::internal::Extract(
      image, static_cast<std::uint64_t>(base - 16896), static_cast<std::uint64_t>(bundle), inImage);
  const std::string bundleBytes = fileBytes(inImage);
  // The bytes at the bundle's place in the image hash to the receipt's digest.
  EXPECT_EQ(crypto::Sha256Hex(bundleBytes), r.Application->SHA256);
  // Every region of the image must equal what the base shape, the document, the card's GPT and the
  // bundle predict; an empty string means no difference.
  EXPECT_EQ(pmedia::internal::ContentDifference(
                image,
                static_cast<std::uint64_t>(r.ImageBytes),
                pmedia::internal::BuiltRegions(
                    pmedia::internal::SDBaseShape(),
                    internal::bytesOf(expected),
                    pmedia::SDGPT(card, bundle),
                    r.ImageBytes,
                    std::vector<std::uint8_t>(bundleBytes.begin(), bundleBytes.end()))),
            "");
  // Zero stretches are holes, so the sparse image allocates less than 64 MiB.
  EXPECT_LT(pmedia::internal::AllocatedBytes(image), 64u << 20);

  const std::string cardImage = dir_.File("card.img");
  // Writes the ranges onto a card-sized image, as writing the plan to a card would.
  pmedia::internal::Materialise(image, ranges, card, cardImage);
  pmedia::internal::ExpectSgdiskClean(cardImage);
  // sfdisk's numbers, right-aligned in twelve places.
  const auto lba = [](std::int64_t n) {
    const std::string digits = std::to_string(n);
    return std::string(12 - digits.size(), ' ') + digits;
  };
  // The preload partition's first sector.
  const std::int64_t preloadLBA = (card - bundle - 16896) / 512;
  // A 16 GiB card has 33554432 sectors; the backup GPT takes the last 33, so last-lba is 33554398.
  // The data partition runs from 16877568 up to the preload's first sector.
  EXPECT_EQ(
      pmedia::internal::SfdiskDump(cardImage),
      "label: gpt\n"
      "label-id: E4B62554-1B32-4D2F-A657-75CA30050045\n"
      "first-lba: 34\n"
      "last-lba: 33554398\n"
      "\n"
      "card1 : start=       65536, size=     8388608, type=0FC63DAF-8483-4772-8E79-3D69D8477DE4, "
      "uuid=E4B62554-1B32-4D2F-A657-75CA30050041, name=\"molvex-root-a\"\n"
      "card2 : start=     8454144, size=     8388608, type=0FC63DAF-8483-4772-8E79-3D69D8477DE4, "
      "uuid=E4B62554-1B32-4D2F-A657-75CA30050042, name=\"molvex-root-b\"\n"
      "card3 : start=    16877568, size=" +
          lba(preloadLBA - 16877568) +
          ", type=0FC63DAF-8483-4772-8E79-3D69D8477DE4, "
          "uuid=E4B62554-1B32-4D2F-A657-75CA30050043, name=\"molvex-data\"\n"
          "card4 : start=    16842752, size=       32768, "
          "type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7, "
          "uuid=E4B62554-1B32-4D2F-A657-75CA30050044, name=\"molvex-config\"\n"
          "card5 : start=" +
          lba(preloadLBA) + ", size=" + lba(bundle / 512) +
          ", type=0FC63DAF-8483-4772-8E79-3D69D8477DE4, "
          "uuid=E4B62554-1B32-4D2F-A657-75CA30050046, name=\"molvex-preload\"\n");
  // fdisk must also accept the card at its full capacity.
  pmedia::internal::ExpectFdisk(cardImage, card);
  // The configuration volume on the card carries the same document.
  pmedia::internal::ExpectVolume(
      cardImage, contracts::SDRuntime().ConfigOffsetBytes, expected, dir_.File("volume.img"));
  const std::string onCardFile = dir_.File("bundle-on-card.bin");
  pmedia::internal::Extract(cardImage,
                            static_cast<std::uint64_t>(onCard.OffsetBytes),
                            static_cast<std::uint64_t>(bundle),
                            onCardFile);
  // The bundle read from its place on the card hashes to the receipt's digest.
  EXPECT_EQ(crypto::Sha256Hex(fileBytes(onCardFile)), r.Application->SHA256);

  // A plan for a larger card, consistent in itself, gets past the digest and is refused by the
  // plan check, since the image carries the tables of the card it was made for.
  const std::string written = molv::testing::ReadFile(out("card.molv.json"));
  // The receipt gets a diskBytes 1 MiB (1 << 20) larger than the card the image was built for.
  json::Object larger = json::Parse(written).GetObject();
  larger.at("sd").GetObject()["diskBytes"] = card + (1 << 20);
  // Removed first so that WritePrivate writes a new file.
  fs::remove(out("card.molv.json"));
  testing::WritePrivate(out("card.molv.json"), json::Encode(json::Value(larger)));
  EXPECT_EQ(ErrorOf([&] { readPreparedImage(Context::Background(), image); }),
            "standalone SD plan GPT differs from exact capacity");
}

TEST_F(Runtime, AnInterruptWhileTheCardIsBuiltLeavesNothing) {
  publishSD(sdCapabilities());
  const Context ctx = Context::WithCancel(Context::Background());
  std::atomic<bool> seen{false};
  std::atomic<bool> stop{false};
  // Cancels once the artifact is being written in the temporary folder.
  std::thread watcher([&] {
    // Polls every 5 ms for a temporary folder named .standalone-sd-… that holds runtime.molv, and
    // cancels as soon as one appears.
    while (!stop && !seen) {
      if (fs::exists(out(""))) {
        for (const auto& e : fs::directory_iterator(out(""))) {
          if (e.path().filename().string().starts_with(".standalone-sd-") &&
              fs::exists(e.path() / "runtime.molv")) {
            seen = true;
            ctx.Cancel();
          }
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  const std::string profile = writeProfile();
  const std::string error = ErrorOf([&] {
    prepareSDProvisioning(ctx,
                          {.ProfilePath = profile,
                           .Output = out("card.molv"),
                           .CacheDir = cacheDir(),
                           .DiskBytes = 12 * kGiB},
                          pub_.Client(),
                          progress_);
  });
  // Set even when no folder was seen, so that the watcher loop ends and join returns.
  stop = true;
  watcher.join();
  EXPECT_TRUE(seen);
  EXPECT_EQ(error, "context canceled");
  // Nothing is left, including the temporary folder.
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST_F(Runtime, SDRefusalsBeforeAnyDownload) {
  // The same refusal covers every profile that is not the SD card's own current profile.
  const std::string kProfile = "standalone SD requires its own current provisioning profile";
  const std::string kCapability =
      "select a signed standalone SD runtime image with matching provisioning capability";
  const struct {
    const char* name;
    std::function<void(Runtime&)> arrange;
    std::string output;
    std::string text;
  } cases[] = {
      {"capitals",
       [](Runtime&) {},
       "plan.MOLV",
       "standalone SD requires an exact-capacity .molv write plan"},
      {"suffix",
       [](Runtime&) {},
       "plan.molv.tmp",
       "standalone SD requires an exact-capacity .molv write plan"},
      {"schema 1",
       [](Runtime& t) {
         t.profile_.SchemaVersion = 1;
         t.profile_.Topology = "";
         t.profile_.Application.reset();
       },
       "card.molv",
       kProfile},
      {"NanoPi installer",
       [](Runtime& t) {
         // The installer release paired with a current profile whose topology belongs to another
         // setup.
         t.publishInstallerRelease();
         t.current("nvme-provisioner");
       },
       "card.molv",
       kProfile},
      {"NanoPi direct",
       [](Runtime& t) {
         t.publishInstallerRelease();
         t.current("nvme-direct");
       },
       "card.molv",
       kProfile},
      {"expired",
       [](Runtime& t) { t.profile_.ExpiresAt = NowMillis() - 1; },
       "card.molv",
       "provisioning profile has expired"},
      {"output",
       [](Runtime& t) {
         t.outDir();
         std::ofstream(t.out("card.molv"));
       },
       "card.molv",
       "output already exists; choose a new image filename"},
      {"another selection",
       [](Runtime& t) {
         std::string caps = sdCapabilities();
         // Swaps the 10-character self-SD selection for Pi runtime selection.
         caps.replace(caps.find("self-sd-v1"), 10, "pi-runtime-v1");
         t.publishSD(caps);
       },
       "card.molv",
       kCapability},
      {"unlimited",
       [](Runtime& t) { t.profile_.DeviceAllowance = op::deviceAllowance(-1); },
       "card.molv",
       kCapability},
      {"no base",
       [](Runtime& t) { t.publishSD(sdCapabilities(), "runtime-nvme.img.xz"); },
       "card.molv",
       "signed standalone SD runtime artifact is absent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(out(""));
    publishSD(sdCapabilities());
    c.arrange(*this);
    EXPECT_EQ(prepareSD(12 * kGiB, c.output), c.text);
    EXPECT_FALSE(pub_.PartsRead());
    // card.molv is excluded because the output case creates it itself.
    EXPECT_EQ(leftovers({"card.molv"}), std::vector<std::string>{});
  }
}

TEST_F(Runtime, SDCapacitiesPastTheBoundsAreRefusedByThePlan) {
  publishSD(sdCapabilities());
  const auto imageBytes = contracts::SDRuntime().ImageBytes();
  // 12 GiB − 512, 256 GiB + 512 and 12 GiB + 256, the last not a whole sector; each expects
  // exactly Validate's error for that disk.
  for (const std::int64_t disk : {12 * kGiB - 512, 256 * kGiB + 512, 12 * kGiB + 256}) {
    SCOPED_TRACE(disk);
    EXPECT_EQ(prepareSD(disk), ErrorOf([&] {
                pmedia::SDPlan{1, "sd-runtime-write-plan-v1", disk, imageBytes, 0}.Validate();
              }));
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
  }
}

// A request that carries a checked profile is served from it: its path is never read.
TEST_F(Runtime, ARequestCarriesACheckedProfileInPlaceOfItsPath) {
  // The release's content is never reached, since only a refusal is expected.
  publish("raspberry-pi-4", "sd", {{"runtime-sd.img.xz", "x"}}, "");
  current("sd-runtime");
  const PrepareRequest request{.ProfilePath = dir_.File("none.json"),
                               .Profile = &profile_,
                               .Output = out("pi.img"),
                               .CacheDir = cacheDir(),
                               .DiskBytes = 12 * kGiB};
  // The Pi refusal is reached only when the carried profile is used; when the path is read
  // instead, the missing none.json gives another error.
  const std::string refused =
      "Pi runtime requires a current topology profile and exact-capacity .molv plan";
  EXPECT_EQ(ErrorOf([&] {
              preparePiProvisioning(Context::Background(), request, pub_.Client(), progress_);
            }),
            refused);
  PrepareRequest byPath = request;
  byPath.Profile = nullptr;
  EXPECT_NE(ErrorOf([&] {
              preparePiProvisioning(Context::Background(), byPath, pub_.Client(), progress_);
            }),
            refused);
  EXPECT_FALSE(pub_.PartsRead());
}

TEST_F(Runtime, PiRefusalsBeforeAnyDownload) {
  const std::string kFirst =
      "Pi runtime requires a current topology profile and exact-capacity .molv plan";
  const std::string kCapability =
      "select a signed Pi runtime image with matching provisioning capability";
  const struct {
    const char* name;
    std::function<void(Runtime&)> arrange;
    // viaSD sends the request through prepareSDProvisioning; otherwise it goes through
    // prepareDirectProvisioning.
    bool viaSD;
    std::string output;
    std::string text;
  } cases[] = {
      {"schema 3 Pi 4 on NVMe",
       [](Runtime& t) {
         // A Pi board on NVMe with a schema 3 direct profile, sent through the direct preparation.
         t.publish("raspberry-pi-4", "nvme", {{"runtime-nvme.img.xz", "x"}}, "");
         t.current("nvme-direct");
         t.profile_.SchemaVersion = 3;
         t.profile_.Application.reset();
       },
       false,
       "pi.molv",
       kFirst},
      {"plan name through SD",
       [](Runtime&) {},
       true,
       "pi.MOLV",
       "standalone SD requires an exact-capacity .molv write plan"},
      {"expired",
       [](Runtime& t) { t.profile_.ExpiresAt = NowMillis() - 1; },
       true,
       "pi.molv",
       "provisioning profile has expired"},
      {"no capability",
       [](Runtime& t) {
         t.publishPi("raspberry-pi-4",
                     "sd",
                     R"({"schemaVersion":1,"targetSelection":"self-sd-v1"})",
                     "sd-runtime");
       },
       true,
       "pi.molv",
       kCapability},
      {"unlimited",
       [](Runtime& t) { t.profile_.DeviceAllowance = op::deviceAllowance(-1); },
       true,
       "pi.molv",
       kCapability},
      {"hardware without Pi hardware support",
       [](Runtime& t) {
         t.publishPi(
             "raspberry-pi-4",
             "sd",
             piCapabilities("raspberry-pi-4", "sd", R"(,"applicationManifestVersions":[9])"),
             "sd-runtime");
         std::string manifest = testing::ManifestJSON(9, false);
         // Replaces the manifest's 35-character board entry with one for the Pi board that offers
         // a serial hardware set.
         manifest.replace(manifest.find(R"("nanopi-m5":{"services":["worker"]})"),
                          35,
                          R"("raspberry-pi-4":{"services":["worker"],"hardwareSets":[{"id":)"
                          R"("serial","label":"Serial console","boot":{"uart":true}}]})");
         // The profile selects that hardware set, signed with the release key, while the
         // capabilities lack Pi hardware support.
         t.profile_.Hardware = protocol::HardwareSelection{
             testing::SignedRelease(t.pub_.releaseKey, manifest), {"serial"}};
       },
       true,
       "pi.molv",
       "selected signed OS image cannot provision Pi hardware; select a newer compatible image"},
      {"no base",
       [](Runtime& t) {
         // The capabilities are right, but the runtime file is published under the NVMe name.
         t.publish("raspberry-pi-4",
                   "sd",
                   {{"runtime-nvme.img.xz", "x"}},
                   piCapabilities("raspberry-pi-4", "sd"));
         t.current("sd-runtime");
       },
       true,
       "pi.molv",
       "signed Pi runtime artifact is absent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(out(""));
    // Each case starts from a Pi SD release and an sd-runtime profile.
    publishPi("raspberry-pi-4", "sd", piCapabilities("raspberry-pi-4", "sd"), "sd-runtime");
    c.arrange(*this);
    const std::string profile = writeProfile();
    EXPECT_EQ(ErrorOf([&] {
                if (c.viaSD) {
                  prepareSDProvisioning(Context::Background(),
                                        {.ProfilePath = profile,
                                         .Output = out(c.output),
                                         .CacheDir = cacheDir(),
                                         .DiskBytes = 12 * kGiB},
                                        pub_.Client(),
                                        progress_);
                } else {
                  prepareDirectProvisioning(Context::Background(),
                                            {.ProfilePath = profile,
                                             .Output = out(c.output),
                                             .CacheDir = cacheDir(),
                                             .DiskBytes = 12 * kGiB},
                                            pub_.Client(),
                                            progress_);
                }
              }),
              c.text);
    EXPECT_FALSE(pub_.PartsRead());
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
  }
}

TEST_F(Runtime, PiCapacitiesPastTheBoundsAreRefusedByThePlan) {
  publishPi("raspberry-pi-4", "sd", piCapabilities("raspberry-pi-4", "sd"), "sd-runtime");
  const auto imageBytes = contracts::PiRuntime().ImageBytes();
  // Each bound is passed by 512 bytes: one sector below the lower bound and one above the upper.
  for (const std::int64_t disk : {12 * kGiB - 512, 256 * kGiB + 512}) {
    SCOPED_TRACE(disk);
    // The Pi SD card is prepared through prepareSD, and each refusal must match PiPlan's Validate
    // for this board and medium.
    EXPECT_EQ(prepareSD(disk, "pi.molv"), ErrorOf([&] {
                pmedia::PiPlan{
                    1, "pi-runtime-write-plan-v1", "raspberry-pi-4", "sd", disk, imageBytes, 0}
                    .Validate();
              }));
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
  }
}

// molv provision prepare around the installer preparation: its own two lines and nothing of the
// preparation's progress; without --cache the shared bases go to the user's cache folder.
TEST_F(Installer, TheCommandShowsOnlyItsOwnLinesAndCachesInTheUsersFolder) {
  const std::string profile = writeProfile();
  const std::string userCache = dir_.File("user-cache");
  // The environment points the client at the publication and XDG_CACHE_HOME at a test folder, and
  // leaves the project variable unset.
  const molv::testing::ScopedEnv url("MOLVEX_URL", pub_.Origin()),
      team("MOLVEX_TEAM", Publication::kTeam), token("MOLVEX_TOKEN", Publication::kToken),
      project("MOLVEX_PROJECT", std::nullopt), cache("XDG_CACHE_HOME", userCache);
  // No --cache flag is given, so the bases go to the user's cache folder.
  const std::vector<std::string> words{"prepare",
                                       "--provisioning-profile",
                                       profile,
                                       "--output",
                                       out("installer.img"),
                                       "--config",
                                       dir_.File("no-config.json")};
  std::ostringstream results, progress;
  provisionOptions o;
  flags::FlagSet set("molv provision prepare", progress);
  defineOptions(set, o);
  // The first word is the subcommand; the flags are parsed from the second word on.
  set.Parse(std::span(words).subspan(1));
  const op::Client client = provisionClient(o);
  const provisionRun run{Context::Background(), o, set, &client, results, progress};
  ASSERT_EQ(ErrorOf([&] { prepareCommand(run); }), "(no error)");
  // progress holds only the command's own line; the preparation's progress is not passed through.
  EXPECT_EQ(progress.str(),
            "Verifying and preparing the shared base; no physical media is opened.\n");
  EXPECT_EQ(results.str(),
            "Prepared and independently verified private image: " + out("installer.img") + "\n");
  EXPECT_EQ(leftovers({"installer.img", "installer.img.json"}), std::vector<std::string>{});
  EXPECT_EQ(readPreparedImage(Context::Background(), out("installer.img")).ImageBytes,
            installerBase().Signed.ImageBytes);
  // The bases went under XDG_CACHE_HOME in molvex/provisioning, and the fixture's cache folder was
  // never created.
  EXPECT_FALSE(fs::is_empty(userCache + "/molvex/provisioning"));
  EXPECT_FALSE(fs::exists(cacheDir()));
}

}  // namespace
}  // namespace molv::provision
