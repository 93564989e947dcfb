/*
 * Tests cacheProvisionFileProgress against the fake registry of testing::Publication: it downloads
 * a signed file's parts under a grant, verifies each part and then the whole, and publishes one
 * owner-only entry named by the file's SHA-256 in the cache folder. Publication records every
 * request, so tests check which blobs were fetched and in what order, and its overrides and
 * onRequest hook let a test alter a part's reply or act mid-download. Each test gets a fresh
 * CacheTest folder path that does not yet exist. Together the tests show that a failure of any
 * kind leaves the folder as it was.
 */
#include "provision/cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "core/clock.h"
#include "crypto/sha256.h"
#include "provision/testing/fixture.h"
#include "testing/testing.h"

namespace molv::provision {
namespace {

namespace fs = std::filesystem;
using molv::testing::ErrorOf;
using molv::testing::TempDir;
using testing::HTTPReply;
using testing::Publication;

// The one message for every bad part: too long, too short, altered, cut off mid-reply, or stalled
// until cancelled (InterruptLeavesNothing expects it too).
constexpr const char* kPartFailed = "downloaded platform part failed verification";

// Deterministic bytes that vary along the string, so the same n always gives the same base, and a
// part out of order or one changed byte changes the digest.
std::string patterned(std::size_t n) {
  std::string s(n, '\0');
  // Low 8 bits of i*131 + i/7; e.g. i=1 gives 131 and i=7 gives 918 & 0xff = 150.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
  return s;
}

// The names in dir, sorted.
std::vector<std::string> listing(const std::string& dir) {
  std::vector<std::string> names;
  // A folder that was never created lists as empty, so "nothing cached" holds whether or not the
  // code made the folder.
  if (!fs::exists(dir)) return names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // directory_iterator order is unspecified; sorting keeps comparisons stable.
  std::sort(names.begin(), names.end());
  return names;
}

// Runs the signed release check against the publication's client and profile and keeps only the
// grant; each call is one grant request to the fake registry.
provisionGrant grantOf(Publication& pub) {
  return checkedProvisionRelease(Context::Background(), pub.Client(), pub.Profile()).Grant;
}

// Blob request targets in the order they were made, the configuration fetch included.
std::vector<std::string> blobTargets(const Publication& pub) {
  std::vector<std::string> out;
  for (const auto& s : pub.Requests()) {
    if (s.target.find("/blobs/") != std::string::npos) out.push_back(s.target);
  }
  return out;
}

// dir lies inside the temporary folder but is not created here, so tests can see whether the code
// under test created it.
struct CacheTest : ::testing::Test {
  TempDir tmp{"molv-cache"};
  std::string dir = tmp.File("cache");
};

TEST_F(CacheTest, DownloadsVerifiesAndPublishesThenHits) {
  // 2,500,000 bytes cut into parts of 1,250,000, giving the two parts checked below.
  Publication pub(patterned(2'500'000), 1'250'000);
  const provisionGrant grant = grantOf(pub);
  const provisionFile file = pub.File();
  std::ostringstream progress;
  const std::string entry =
      cacheProvisionFileProgress(Context::Background(), dir, progress, grant, file);
  EXPECT_EQ(entry, dir + "/" + file.Sha256 + ".img.xz");
  // One line per finished part: 1,250,000 of 2,500,000 is 50%, and the byte counts show as whole
  // MB rounded down (1 and 2).
  EXPECT_EQ(progress.str(),
            "Downloading base image: 50% (1 / 2 MB)\n"
            "Downloading base image: 100% (2 / 2 MB)\n");
  EXPECT_EQ(molv::testing::ReadFile(entry), pub.base);
  EXPECT_EQ(listing(dir), std::vector<std::string>{file.Sha256 + ".img.xz"});
  struct stat st {};
  ASSERT_EQ(::stat(entry.c_str(), &st), 0);
  // 0600 keeps the entry owner-only; a single link means no temporary name still points at the
  // published content.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_nlink, 1u);
  const auto blobs = blobTargets(pub);
  ASSERT_EQ(blobs.size(), 3u);  // the configuration, then the two parts in order
  EXPECT_TRUE(blobs[1].ends_with(file.Parts[0].Digest));
  EXPECT_TRUE(blobs[2].ends_with(file.Parts[1].Digest));

  // Same grant and file again: the existing entry is returned as is.
  const std::size_t before = pub.Requests().size();
  std::ostringstream again;
  EXPECT_EQ(cacheProvisionFileProgress(Context::Background(), dir, again, grant, file), entry);
  EXPECT_EQ(pub.Requests().size(), before) << "a hit asks the registry nothing";
  // A hit prints no progress at all.
  EXPECT_EQ(again.str(), "");
}

// Every case breaks one bound and must fail before the cache folder is created; the empty grant
// shows that no registry request is needed to reach these checks.
TEST_F(CacheTest, BoundsCheckedBeforeTheFolderIsTouched) {
  const std::string digest = "sha256:" + std::string(64, 'a');
  const auto parts = [&](std::size_t n, std::int64_t size) {
    return std::vector<provisionPart>(n, provisionPart{digest, size});
  };
  // 64 MiB, the part limit the cases probe; 64 such parts make exactly 4 GiB, the largest file.
  constexpr std::int64_t kPart = 64 << 20;
  struct Case {
    std::string name;
    provisionFile file;
    std::string want;
  };
  const std::string sha(64, 'b');
  // Limits shown by the cases: a lowercase 64-hex SHA-256, a positive length of at most 4 GiB, 1
  // to 64 parts, each of 1 byte to 64 MiB with a "sha256:" digest, and part sizes summing to the
  // length (two 1-byte parts give 2, not 3).
  const Case cases[] = {
      {"digest in upper case",
       {"f", std::string(64, 'B'), kPart, parts(1, kPart)},
       "invalid signed platform file"},
      {"no bytes", {"f", sha, 0, parts(1, 1)}, "invalid signed platform file"},
      {"4 GiB + 1",
       {"f", sha, (std::int64_t{4} << 30) + 1, parts(64, kPart)},
       "invalid signed platform file"},
      {"no parts", {"f", sha, 1, {}}, "invalid signed platform file"},
      {"65 parts",
       {"f", sha, 65 * std::int64_t{1000}, parts(65, 1000)},
       "invalid signed platform file"},
      {"part of 64 MiB + 1",
       {"f", sha, kPart + 1, parts(1, kPart + 1)},
       "invalid signed platform part"},
      {"empty part", {"f", sha, 1, {{digest, 0}, {digest, 1}}}, "invalid signed platform part"},
      {"part digest without prefix",
       {"f", sha, 1, {{std::string(64, 'a'), 1}}},
       "invalid signed platform part"},
      {"sizes short of the length",
       {"f", sha, 3, parts(2, 1)},
       "signed platform file length differs"},
  };
  for (const auto& c : cases) {
    std::ostringstream progress;
    EXPECT_EQ(ErrorOf([&] {
                cacheProvisionFileProgress(Context::Background(), dir, progress, {}, c.file);
              }),
              c.want)
        << c.name;
    // The folder is still absent, so every bound is checked before it is touched.
    EXPECT_FALSE(fs::exists(dir)) << c.name;
  }

  // The largest file passes the bounds and reaches the folder (here a file, so it stops there).
  std::ofstream(dir).put('x');
  // 64 × 64 MiB = 4 GiB exactly, so it passes every bound; dir is now a regular file, so the
  // folder check refuses it.
  const provisionFile largest{"f", sha, std::int64_t{4} << 30, parts(64, kPart)};
  std::ostringstream progress;
  EXPECT_EQ(ErrorOf([&] {
              cacheProvisionFileProgress(Context::Background(), dir, progress, {}, largest);
            }),
            "private directory required");
}

TEST_F(CacheTest, ExistingEntriesAreCheckedAndNeverRepaired) {
  Publication pub;
  const provisionFile file = pub.File();
  const std::string entry = dir + "/" + file.Sha256 + ".img.xz";
  fs::create_directory(dir);
  // A 0700 folder passes the folder check, so each case reaches the entry's own checks.
  fs::permissions(dir, fs::perms::owner_all);
  std::ostringstream progress;
  const auto run = [&] {
    return ErrorOf([&] {
      cacheProvisionFileProgress(Context::Background(), dir, progress, grantOf(pub), file);
    });
  };

  {  // one byte short
    // Right name, content one byte short of the base.
    std::ofstream(entry, std::ios::binary) << pub.base.substr(1);
    fs::permissions(entry, fs::perms::owner_read | fs::perms::owner_write);
    const std::size_t before = blobTargets(pub).size();
    EXPECT_EQ(run(), "cached base failed verification");
    // The bad entry is neither replaced nor refetched; the error is returned and the file stays as
    // it was.
    EXPECT_EQ(molv::testing::ReadFile(entry), pub.base.substr(1));
    EXPECT_EQ(blobTargets(pub).size(), before + 1) << "only the configuration was read";
    fs::remove(entry);
  }
  {  // a link to a good copy
    const std::string good = tmp.File("good");
    std::ofstream(good, std::ios::binary) << pub.base;
    fs::permissions(good, fs::perms::owner_read | fs::perms::owner_write);
    // The link leads to correct content, yet it is refused because the entry itself must be a
    // regular file.
    fs::create_symlink(good, entry);
    EXPECT_EQ(run(), "private regular file required");
    // The refused link is left in place.
    EXPECT_TRUE(fs::is_symlink(entry));
    fs::remove(entry);
  }
  {  // readable by others
    std::ofstream(entry, std::ios::binary) << pub.base;
    fs::permissions(entry, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
    // Only the word "private" is pinned, not the full message for this mode.
    EXPECT_NE(run().find("private"), std::string::npos);
  }
}

// Each case corrupts only the second of three parts and checks that nothing is published, progress
// stops after the first part, and the third part is never requested.
TEST_F(CacheTest, FaultyPartsLeaveTheCacheAsItWas) {
  const std::string base = patterned(3000);
  struct Case {
    std::string name;
    std::function<molv::testing::Reply(const std::string& part)> reply;
    std::string want;
  };
  const Case cases[] = {
      {"one byte long",
       [](const std::string& p) { return molv::testing::Reply{HTTPReply(200, p + "x")}; },
       kPartFailed},
      {"one byte short",
       [](const std::string& p) { return molv::testing::Reply{HTTPReply(200, p.substr(1))}; },
       kPartFailed},
      {"other bytes",
       [](const std::string& p) {
         std::string q = p;
         q[5] ^= 1;
         return molv::testing::Reply{HTTPReply(200, q)};
       },
       kPartFailed},
      {"dropped half way",
       [](const std::string& p) {
         const std::string whole = HTTPReply(200, p);
         // Headers plus the first half of the 1000-byte body: 500 body bytes are dropped from the
         // end.
         return molv::testing::Reply{whole.substr(0, whole.size() - p.size() / 2), false, true};
       },
       kPartFailed},
      {"not found",
       [](const std::string&) { return molv::testing::Reply{HTTPReply(404, "{}")}; },
       "platform artifact request failed (404)"},
  };
  for (const auto& c : cases) {
    // 3000 bytes in parts of 1000, so the first progress line is 1000 / 3000 = 33%, and both sizes
    // are 0 whole MB.
    Publication pub(base, 1000);
    const provisionGrant grant = grantOf(pub);
    const provisionFile file = pub.File();
    const std::string second = pub.blobs[file.Parts[1].Digest];
    // Only the second part's blob path answers with the faulty reply; the configuration and the
    // other parts are served normally.
    pub.overrides["/v2/" + pub.Repository() + "/blobs/" + file.Parts[1].Digest] = {c.reply(second)};
    std::ostringstream progress;
    EXPECT_EQ(ErrorOf([&] {
                cacheProvisionFileProgress(Context::Background(), dir, progress, grant, file);
              }),
              c.want)
        << c.name;
    EXPECT_EQ(listing(dir), std::vector<std::string>{}) << c.name;
    EXPECT_EQ(progress.str(), "Downloading base image: 33% (0 / 0 MB)\n") << c.name;
    // Configuration, first part, failed second part: three, and no third.
    EXPECT_EQ(blobTargets(pub).size(), 3u) << c.name << ": nothing after the failed part";
  }
}

TEST_F(CacheTest, WholeFileOfAnotherDigest) {
  Publication pub(patterned(2000), 1000);
  provisionFile file = pub.File();
  // The parts still match their own digests, so only the check of the assembled file can fail.
  file.Sha256 = crypto::Sha256Hex(patterned(1999) + "!");
  std::ostringstream progress;
  EXPECT_EQ(ErrorOf([&] {
              cacheProvisionFileProgress(Context::Background(), dir, progress, grantOf(pub), file);
            }),
            "complete downloaded base failed verification");
  // A file that fails only as a whole is not published either.
  EXPECT_EQ(listing(dir), std::vector<std::string>{});
}

TEST_F(CacheTest, GrantNearExpiryIsRenewedBeforeEveryPart) {
  Publication pub(patterned(2000), 1000);
  const std::string first = pub.grantReplies[0];
  // The closing brace of the issued grant JSON is dropped, and an expiresAt 20 seconds ahead is
  // appended; the expected order shows that this is close enough to expiry to force a renewal
  // before each part.
  const std::string soon = first.substr(0, first.size() - 1) + R"(,"expiresAt":)" +
                           std::to_string(NowMillis() + 20'000) + "}";
  std::string renewed = soon;
  // 14 is the length of "registry-token", so this swaps the token and leaves the rest of the reply
  // intact.
  renewed.replace(renewed.find("registry-token"), 14, "renewed-token");
  // grantOf consumes the first reply; the renewals that follow are answered with the renewed
  // token.
  pub.grantReplies = {soon, renewed};
  const provisionGrant grant = grantOf(pub);
  std::ostringstream progress;
  cacheProvisionFileProgress(Context::Background(), dir, progress, grant, pub.File());

  std::vector<std::string> order;
  for (const auto& s : pub.Requests()) {
    if (s.target.ends_with("/artifact-capability")) order.push_back("grant");
    // substr(7) drops the "sha256:" prefix from the part digest.
    if (s.target.find("/blobs/sha256:" + pub.parts[0].Digest.substr(7)) != std::string::npos ||
        s.target.find("/blobs/sha256:" + pub.parts[1].Digest.substr(7)) != std::string::npos) {
      order.push_back("part " + s.authorization);
    }
  }
  // Renewed before each part: the renewed grant expires as soon as the first did.
  EXPECT_EQ(
      order,
      (std::vector<std::string>{
          "grant", "grant", "part Bearer renewed-token", "grant", "part Bearer renewed-token"}));
}

TEST_F(CacheTest, GrantWithoutExpiryIsNeverRenewed) {
  Publication pub(patterned(2000), 1000);
  const provisionGrant grant = grantOf(pub);
  std::ostringstream progress;
  cacheProvisionFileProgress(Context::Background(), dir, progress, grant, pub.File());
  // Only the grant that grantOf issued: with no expiry, no renewal request is made.
  EXPECT_EQ(pub.GrantsIssued(), 1);
}

TEST_F(CacheTest, RenewalFailureIsReturned) {
  Publication pub(patterned(2000), 1000);
  provisionGrant grant = grantOf(pub);
  // One second left, so a renewal is due before the first part.
  grant.ExpiresAt = NowMillis() + 1000;
  // The renewed grant names another repository, which must be refused instead of used.
  pub.grantReplies = {R"({"token":"t","repository":"acme/other","origin":")" + pub.Origin() +
                      R"("})"};
  std::ostringstream progress;
  EXPECT_EQ(ErrorOf([&] {
              cacheProvisionFileProgress(Context::Background(), dir, progress, grant, pub.File());
            }),
            "platform artifact authority changed");
  // Nothing is cached when renewal fails.
  EXPECT_EQ(listing(dir), std::vector<std::string>{});
}

TEST_F(CacheTest, InterruptLeavesNothing) {
  Publication pub(patterned(2000), 1000);
  const provisionGrant grant = grantOf(pub);
  const provisionFile file = pub.File();
  const std::string reply = HTTPReply(200, pub.blobs[file.Parts[0].Digest]);
  // Half the first part, then silence.
  pub.overrides["/v2/" + pub.Repository() + "/blobs/" + file.Parts[0].Digest] = {
      {reply.substr(0, reply.size() - 500), true}};
  Context ctx = Context::WithCancel(Context::Background());
  // The interrupt comes once the part is being read, however slowly this machine gets there.
  std::thread interrupt;
  pub.onRequest = [&](const std::string& target) {
    // Only the first request for the first part starts the canceller; a joinable thread means it
    // has already started.
    if (!target.ends_with(file.Parts[0].Digest) || interrupt.joinable()) return;
    interrupt = std::thread([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      // The cancel lands while the download is stalled in the part, so cancellation, not a
      // timeout, ends it.
      ctx.Cancel();
    });
  };
  std::ostringstream progress;
  const std::string err =
      ErrorOf([&] { cacheProvisionFileProgress(ctx, dir, progress, grant, file); });
  // The thread captures ctx by reference, so it must be joined before ctx goes out of scope; it
  // may never have started if the request was not made.
  if (interrupt.joinable()) interrupt.join();
  // A cancelled download reports the part failure message.
  EXPECT_EQ(err, kPartFailed);
  EXPECT_EQ(listing(dir), std::vector<std::string>{});
}

TEST_F(CacheTest, LoserOfARaceFailsWithTheSystemError) {
  Publication pub(patterned(2000), 1000);
  const provisionGrant grant = grantOf(pub);
  const provisionFile file = pub.File();
  const std::string entry = dir + "/" + file.Sha256 + ".img.xz";
  const std::string theirs = "published by another run";
  // Another run publishes the entry while this one fetches its last part.
  pub.onRequest = [&](const std::string& target) {
    // Writes the entry just as the last part is requested, so the entry is already taken when this
    // run publishes.
    if (target.ends_with(file.Parts[1].Digest)) std::ofstream(entry, std::ios::binary) << theirs;
  };
  std::ostringstream progress;
  try {
    cacheProvisionFileProgress(Context::Background(), dir, progress, grant, file);
    ADD_FAILURE() << "the second publication succeeded";
  } catch (const Error& e) {
    // The cause kept inside the error is a SystemError of kind Exists, raised by a "link" step
    // that refuses to replace the other run's entry.
    const auto* system = FindError<SystemError>(e);
    ASSERT_NE(system, nullptr) << e.what();
    EXPECT_EQ(system->Kind(), ErrorKind::Exists) << e.what();
    EXPECT_EQ(std::string(e.what()).substr(0, 5), "link ");
  }
  // The other run's content survives, and the listing shows no temporary file left behind.
  EXPECT_EQ(molv::testing::ReadFile(entry), theirs);
  EXPECT_EQ(listing(dir), std::vector<std::string>{file.Sha256 + ".img.xz"});
}

}  // namespace
}  // namespace molv::provision
