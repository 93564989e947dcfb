/*
 * Tests the profile file functions in a fresh owner-only directory for each test. It covers Load's
 * refusals (size, privacy, links, a FIFO swapped in, version, null profiles), Save's text, modes,
 * cleanup of stale temporaries and refusal to replace a bad file, and how Resolve lays the
 * MOLVEX_* variables over the selected profile. SetUp and TearDown clear those four variables, so
 * a case sees only what it sets. Failures are compared by message through the failure helper.
 */
#include "operator/profile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>

#include "core/error.h"
#include "platform/testing/fifo_at_open.h"

namespace molv::op {
namespace {

namespace fs = std::filesystem;

class ProfileFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid and the test name keep parallel test processes and separate tests apart; remove_all
    // clears anything a killed earlier run left.
    dir_ = fs::temp_directory_path() /
           ("molv-profile-test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // Owner-only (0700), so the directory itself grants no other account access.
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::replace);
    path_ = (dir_ / "config.json").string();
    // Cleared so Resolve sees only the variables a case sets.
    for (const char* v : {"MOLVEX_URL", "MOLVEX_TOKEN", "MOLVEX_TEAM", "MOLVEX_PROJECT"}) {
      ::unsetenv(v);
    }
  }
  void TearDown() override {
    for (const char* v : {"MOLVEX_URL", "MOLVEX_TOKEN", "MOLVEX_TEAM", "MOLVEX_PROJECT"}) {
      ::unsetenv(v);
    }
    fs::remove_all(dir_);
  }

  // The mode is replaced after writing, so a case can give the file any permission bits; the
  // default is owner read and write (0600).
  void write(const std::string& text,
             fs::perms mode = fs::perms::owner_read | fs::perms::owner_write) {
    fs::remove(path_);
    std::ofstream(path_, std::ios::binary) << text;
    fs::permissions(path_, mode, fs::perm_options::replace);
  }

  // Counts only names with Save's temporary prefix, so the profile file and other files are
  // ignored.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) {
      auto name = e.path().filename().string();
      if (name.starts_with(".molv-profile-")) names.push_back(name);
    }
    return names;
  }

  // Returns the message of a thrown Error, or "" when fn returns normally; other exception types
  // pass through.
  static std::string failure(const std::function<void()>& fn) {
    try {
      fn();
    } catch (const Error& e) {
      return e.what();
    }
    return "";
  }

  fs::path dir_;
  std::string path_;
};

// Two profiles with current set to "work": "work" has a project and a plain token; "home" has no
// project but a browser session with an expiry.
const std::string kWork =
    R"({"version":1,"current":"work","profiles":{"work":{"url":"https://m.example","team":"acme",)"
    R"("project":"lab","token":"secret"},"home":{"url":"http://localhost:8080","team":"home",)"
    R"("token":"t2","session":true,"expiresAt":1760000000000}}})";

TEST_F(ProfileFileTest, MissingFileIsAnEmptyConfiguration) {
  auto cfg = Load(path_);
  EXPECT_EQ(cfg.Version, 1);
  EXPECT_EQ(cfg.Current, "");
  EXPECT_TRUE(cfg.Profiles.empty());
  // The environment is clear, so with no file Resolve gives an all-empty profile.
  EXPECT_EQ(Resolve(path_, ""), Profile{});
}

TEST_F(ProfileFileTest, LoadsProfiles) {
  write(kWork);
  auto cfg = Load(path_);
  EXPECT_EQ(cfg.Current, "work");
  ASSERT_EQ(cfg.Profiles.size(), 2u);
  // Members absent from the JSON ("session" and "expiresAt" here, "project" for home) decode to
  // their defaults.
  EXPECT_EQ(cfg.Profiles["work"],
            (Profile{"https://m.example", "acme", "lab", "secret", false, 0}));
  EXPECT_EQ(cfg.Profiles["home"],
            (Profile{"http://localhost:8080", "home", "", "t2", true, 1760000000000}));
}

TEST_F(ProfileFileTest, RefusesBadFiles) {
  struct Case {
    const char* name;
    std::string text;
    fs::perms mode;
    std::string error;
  };
  const auto priv = fs::perms::owner_read | fs::perms::owner_write;
  // The first case is both oversized and readable by group and others, yet expects the size error,
  // so the size check must run before the privacy check. "null profiles" is refused, while a
  // missing "profiles" member is accepted.
  const Case cases[] = {
      {"one byte over the bound, before privacy",
       std::string(kProfileFileLimit + 1, ' '),
       priv | fs::perms::group_read | fs::perms::others_read,
       "profile file too large"},
      {"group-readable",
       kWork,
       priv | fs::perms::group_read,
       "private file grants access to another Windows account"},
      {"version 2", R"({"version":2,"profiles":{}})", priv, "unsupported profile file"},
      {"null profiles", R"({"version":1,"profiles":null})", priv, "unsupported profile file"},
  };
  for (const auto& c : cases) {
    write(c.text, c.mode);
    EXPECT_EQ(failure([&] { Load(path_); }), c.error) << c.name;
  }
}

TEST_F(ProfileFileTest, AcceptsAFileAtTheBound) {
  // No "version" or "profiles" member, so they keep their defaults (1 and an empty map). Spaces
  // pad the text to exactly kProfileFileLimit bytes, which shows the bound is inclusive.
  std::string text = R"({"current":"x"})";
  text.resize(kProfileFileLimit, ' ');
  write(text);
  auto cfg = Load(path_);
  EXPECT_EQ(cfg.Current, "x");
  EXPECT_TRUE(cfg.Profiles.empty());
}

TEST_F(ProfileFileTest, RefusesALinkToAPrivateFile) {
  write(kWork);
  auto link = (dir_ / "link.json").string();
  fs::create_symlink(path_, link);
  // Load refuses the symlink even though its target is a valid private file.
  EXPECT_EQ(failure([&] { Load(link); }), "private regular file required");
}

// A FIFO put in the checked file's place before it is read is not waited on for a writer; what
// the open finds there is the read's error.
TEST_F(ProfileFileTest, AFifoPutInPlaceBeforeTheReadIsNotWaitedOn) {
  write(kWork);
  const platform::testing::FifoAtOpen fifo(path_, 1);
  const platform::testing::WaitLimit limit;
  // The error comes from opening the path and names it.
  EXPECT_EQ(failure([&] { Load(path_); }), "open " + path_ + ": not a regular file");
  // Confirms the FIFO really took the file's place, so the error came from it and not from the
  // regular file.
  EXPECT_TRUE(fifo.Swapped());
}

TEST_F(ProfileFileTest, SaveWritesAPrivateIndentedFile) {
  // Project is empty and session is true, so the expected text leaves out "project" but writes
  // "session" and "expiresAt".
  ProfileMap profiles{{"work", Profile{"https://m.example", "acme", "", "secret", true, 5}}};
  // Neither "a" nor "b" exists yet; Save creates both.
  auto nested = (dir_ / "a" / "b" / "config.json").string();
  Save(nested, 1, "work", profiles);
  std::ifstream in(nested, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Two-space indentation, members in JsonFields order and a trailing newline.
  EXPECT_EQ(text,
            "{\n"
            "  \"version\": 1,\n"
            "  \"current\": \"work\",\n"
            "  \"profiles\": {\n"
            "    \"work\": {\n"
            "      \"url\": \"https://m.example\",\n"
            "      \"team\": \"acme\",\n"
            "      \"token\": \"secret\",\n"
            "      \"session\": true,\n"
            "      \"expiresAt\": 5\n"
            "    }\n"
            "  }\n"
            "}\n");
  struct stat st {};
  ASSERT_EQ(::stat(nested.c_str(), &st), 0);
  // The file is 0600, and the folder Save created is 0700.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir_ / "a" / "b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto cfg = Load(nested);
  EXPECT_EQ(cfg.Profiles, profiles);
}

TEST_F(ProfileFileTest, SaveReplacesAndLeavesNoTemporaryFile) {
  // The first save creates the file and the second replaces it; no leftovers means each temporary
  // was renamed into place.
  Save(path_, 1, "", {});
  Save(path_, 1, "a", {{"a", Profile{"https://x", "t", "", "k", false, 0}}});
  EXPECT_EQ(Load(path_).Current, "a");
  EXPECT_TRUE(leftovers().empty());
}

// Temporary files of killed saves are removed once they are surely stale; nothing else is.
TEST_F(ProfileFileTest, SaveRemovesStaleTemporaryFiles) {
  // The threshold is 10 minutes, so 11 minutes is removed and 9 is kept. Only the prefix plus
  // exactly 32 lowercase hex digits is Save's name, so 31 or 33 digits, uppercase, or no leading
  // dot are kept. An old link or directory is kept because only regular files are removed.
  const std::string hex(32, 'a');
  enum Kind { kFile, kLink, kDir };
  struct Entry {
    std::string name;
    Kind kind;
    int ageMinutes;
    bool removed;
  } entries[] = {
      {".molv-profile-" + hex, kFile, 11, true},
      {".molv-profile-0123456789abcdef0123456789abcdef", kFile, 60 * 24, true},
      {".molv-profile-" + std::string(32, 'b'), kFile, 9, false},  // a save may be running
      {".molv-profile-" + std::string(32, 'c'), kFile, 0, false},
      {".molv-profile-" + std::string(31, 'a'), kFile, 60, false},
      {".molv-profile-" + hex + "0", kFile, 60, false},
      {".molv-profile-" + std::string(32, 'A'), kFile, 60, false},
      {".molv-profile-" + std::string(32, 'd'), kLink, 60, false},
      {".molv-profile-" + std::string(32, 'e'), kDir, 60, false},
      {"molv-profile-" + hex, kFile, 60, false},
      {"notes.txt", kFile, 60, false},
  };
  const auto target = dir_ / "target";
  std::ofstream(target) << "kept";
  for (const auto& e : entries) {
    const auto path = dir_ / e.name;
    if (e.kind == kFile) std::ofstream(path) << "token";
    if (e.kind == kLink) fs::create_symlink(target, path);
    if (e.kind == kDir) fs::create_directory(path);
    struct timespec times[2];
    ::clock_gettime(CLOCK_REALTIME, &times[0]);
    // Both access and modification times move back by ageMinutes. AT_SYMLINK_NOFOLLOW dates the
    // link itself, which is what Lstat reads.
    times[0].tv_sec -= e.ageMinutes * 60;
    times[1] = times[0];
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << e.name;
  }
  Save(path_, 1, "", {});
  for (const auto& e : entries) {
    // symlink_status judges the link itself and not its target.
    EXPECT_EQ(!fs::exists(fs::symlink_status(dir_ / e.name)), e.removed) << e.name;
  }
  // The target survives, so removal never followed a link.
  EXPECT_TRUE(fs::exists(target));
  EXPECT_EQ(Load(path_).Current, "");
}

TEST_F(ProfileFileTest, SaveNeverReplacesABadFile) {
  // Save loads the existing file first, so its privacy refusal stops the save.
  write(kWork, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  EXPECT_EQ(failure([&] { Save(path_, 1, "", {}); }),
            "private file grants access to another Windows account");
  write(R"({"version":2})");
  EXPECT_EQ(failure([&] { Save(path_, 1, "", {}); }), "unsupported profile file");
  std::ifstream in(path_);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A refused save leaves the old file byte for byte and leaves no temporary, since it fails
  // before one is created.
  EXPECT_EQ(text, R"({"version":2})");
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(ProfileFileTest, ResolveSelectsAndAppliesTheEnvironment) {
  write(kWork);
  struct Case {
    const char* name;
    std::string profile;
    std::vector<std::pair<const char*, const char*>> env;
    Profile want;
  };
  const Profile work{"https://m.example", "acme", "lab", "secret", false, 0};
  const Case cases[] = {
      {"current", "", {}, work},
      {"named",
       "home",
       {},
       Profile{"http://localhost:8080", "home", "", "t2", true, 1760000000000}},
      {"unknown name gives only the environment",
       "nobody",
       {{"MOLVEX_TEAM", "x"}},
       Profile{"", "x", "", "", false, 0}},
      {"same team keeps the project", "", {{"MOLVEX_TEAM", "acme"}}, work},
      {"other team clears it",
       "",
       {{"MOLVEX_TEAM", "beta"}},
       Profile{"https://m.example", "beta", "", "secret", false, 0}},
      {"project with another team",
       "",
       {{"MOLVEX_TEAM", "beta"}, {"MOLVEX_PROJECT", "p2"}},
       Profile{"https://m.example", "beta", "p2", "secret", false, 0}},
      {"other origin clears the project",
       "",
       {{"MOLVEX_URL", "https://n.example"}},
       Profile{"https://n.example", "acme", "", "secret", false, 0}},
      {"token keeps the session fields",
       "home",
       {{"MOLVEX_TOKEN", "env"}},
       Profile{"http://localhost:8080", "home", "", "env", true, 1760000000000}},
      {"empty variables are unset", "", {{"MOLVEX_TEAM", ""}, {"MOLVEX_TOKEN", ""}}, work},
  };
  for (const auto& c : cases) {
    // Each case sets its variables and unsets them afterwards, so no case leaks into the next.
    // Cases show that a different team or URL clears the project, that MOLVEX_PROJECT is applied
    // after the team so it survives, that a token replaces only the token, and that empty
    // variables count as unset.
    for (const auto& [k, v] : c.env) ::setenv(k, v, 1);
    EXPECT_EQ(Resolve(path_, c.profile), c.want) << c.name;
    for (const auto& [k, v] : c.env) ::unsetenv(k);
  }
}

}  // namespace
}  // namespace molv::op
