/*
 * POSIX tests of the private-file functions, each run in a fresh owner-only temporary folder with
 * the umask fixed at 022 and restored afterwards. The helpers tell the package's own Error
 * refusals apart from SystemError. The POSIX check uses the shared rule, so its refusals carry the
 * same texts.
 */
#include "privatefile/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/error.h"
#include "testing/testing.h"

namespace molv::privatefile {
namespace {

constexpr const char* kGrantsAnother = "private file grants access to another Windows account";
constexpr const char* kNotOwned = "private file must belong to the current Windows user";

class PrivateFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The umask is set before the TempDir is made, so the folder's first mode does not depend on
    // the caller's umask.
    oldMask_ = ::umask(022);
    tmp_.emplace("molv-private");
    // Only the owner may enter the folder, as a private file's parent would be.
    ASSERT_EQ(::chmod(tmp_->Path().c_str(), 0700), 0);
    dir_ = tmp_->Path().string();
  }
  void TearDown() override {
    tmp_.reset();
    ::umask(oldMask_);
  }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  static void WriteText(const std::string& path, const std::string& text, mode_t mode) {
    // The temporary stream is flushed and closed at the end of the statement, so chmod sees the
    // finished file.
    std::ofstream(path, std::ios::binary) << text;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  }
  static std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static mode_t ModeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    // Keeps the permission, set-id and sticky bits and drops the file type.
    return st.st_mode & 07777;
  }
  void MakeDir(const std::string& path, mode_t mode) {
    // The directory is made 0700 first, then chmod sets the exact mode whatever the umask.
    ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  }

  // Made after the test's umask is set.
  std::optional<::molv::testing::TempDir> tmp_;
  std::string dir_;
  mode_t oldMask_ = 0;
};

// The package's own refusals are plain errors, not the system's.
void ExpectRefusal(const std::function<void()>& action, const std::string& text) {
  try {
    action();
    ADD_FAILURE() << "no error; expected " << text;
  } catch (const SystemError& e) {
    ADD_FAILURE() << "system error " << e.what() << "; expected " << text;
  } catch (const Error& e) {
    EXPECT_EQ(e.what(), text);
  }
}

void ExpectSystemError(const std::function<void()>& action, const std::string& text,
                       ErrorKind kind) {
  try {
    action();
    ADD_FAILURE() << "no error; expected " << text;
  } catch (const SystemError& e) {
    // An Error that is not a SystemError is not caught here and fails the test as an uncaught
    // exception.
    EXPECT_EQ(e.what(), text);
    EXPECT_EQ(e.Kind(), kind);
  }
}

void ExpectOutcome(const std::function<void()>& action, const char* refusal) {
  if (refusal == nullptr) {
    EXPECT_NO_THROW(action());
  } else {
    ExpectRefusal(action, refusal);
  }
}

TEST_F(PrivateFileTest, CreateMakesAWriteOnlyFileForTheOwnerAlone) {
  // Each mask narrows the requested 0600 differently; 0277 would leave only 0400, which the fchmod
  // in Create must turn back into 0600.
  for (mode_t mask : {mode_t{022}, mode_t{077}, mode_t{0277}}) {
    SCOPED_TRACE(::testing::Message() << "umask " << std::oct << mask);
    const std::string path = Path("secret-" + std::to_string(mask));
    ::umask(mask);
    platform::File file = Create(path);
    ::umask(022);
    EXPECT_EQ(file.Name(), path);
    file.Write("token");
    std::string buffer(8, '\0');
    // A read on a write-only descriptor fails with EBADF, which surfaces as a SystemError of kind
    // Other.
    ExpectSystemError([&] { file.Read(std::as_writable_bytes(std::span(buffer))); },
                      "read " + path + ": bad file descriptor",
                      ErrorKind::Other);
    file.Close();
    EXPECT_EQ(ModeOf(path), 0600u);
    EXPECT_EQ(ReadText(path), "token");
    EXPECT_NO_THROW(CheckFile(path));
  }
}

TEST_F(PrivateFileTest, CreateRefusesAnExistingPathAndLeavesItAlone) {
  const std::string path = Path("profile");
  platform::File first = Create(path);
  first.Write("first");
  first.Close();
  // A second Create fails on O_EXCL with kind Exists and leaves the first content and mode as they
  // were.
  ExpectSystemError([&] { Create(path); }, "open " + path + ": file exists", ErrorKind::Exists);
  EXPECT_EQ(ReadText(path), "first");
  EXPECT_EQ(ModeOf(path), 0600u);
}

TEST_F(PrivateFileTest, CreateNeverFollowsALinkInTheLastComponent) {
  WriteText(Path("target"), "target", 0644);
  std::filesystem::create_symlink(Path("target"), Path("link"));
  // A dangling link is refused too: with O_CREAT and O_EXCL the link itself counts as existing, so
  // nothing is created at its target.
  std::filesystem::create_symlink(Path("nowhere"), Path("dangling"));
  ExpectSystemError(
      [&] { Create(Path("link")); }, "open " + Path("link") + ": file exists", ErrorKind::Exists);
  ExpectSystemError([&] { Create(Path("dangling")); },
                    "open " + Path("dangling") + ": file exists",
                    ErrorKind::Exists);
  EXPECT_EQ(ReadText(Path("target")), "target");
  EXPECT_EQ(ModeOf(Path("target")), 0644u);
  EXPECT_FALSE(std::filesystem::exists(Path("nowhere")));
}

TEST_F(PrivateFileTest, CheckFileWantsAnOwnerOnlyRegularFile) {
  WriteText(Path("private"), "x", 0600);
  WriteText(Path("read-only"), "x", 0400);
  WriteText(Path("group"), "x", 0640);
  WriteText(Path("others"), "x", 0604);
  WriteText(Path("group-write"), "x", 0620);
  std::filesystem::create_symlink(Path("private"), Path("link"));
  MakeDir(Path("dir"), 0700);
  ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0600), 0);
  struct Case {
    const char* name;
    const char* refusal;
  };
  // read-only (0400) passes because only group and other bits are refused; link, dir and fifo fail
  // the type check before any permission is looked at.
  const Case cases[] = {
      {"private", nullptr},
      {"read-only", nullptr},
      {"group", kGrantsAnother},
      {"others", kGrantsAnother},
      {"group-write", kGrantsAnother},
      {"link", "private regular file required"},
      {"dir", "private regular file required"},
      {"fifo", "private regular file required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectOutcome([&] { CheckFile(Path(c.name)); }, c.refusal);
  }
  // A missing path fails in lstat itself, so it surfaces as the system's error and not as a
  // refusal.
  ExpectSystemError([&] { CheckFile(Path("missing")); },
                    "lstat " + Path("missing") + ": no such file or directory",
                    ErrorKind::NotFound);
}

TEST_F(PrivateFileTest, CheckDirWantsAnOwnerOnlyDirectoryThatIsNoLink) {
  MakeDir(Path("private"), 0700);
  MakeDir(Path("group"), 0750);
  // 0701 gives others only search permission, yet any other-bit makes the directory not private.
  MakeDir(Path("others"), 0701);
  // lstat sees the link itself and not the directory it points to, so it is refused as not a
  // directory.
  std::filesystem::create_directory_symlink(Path("private"), Path("link"));
  WriteText(Path("file"), "x", 0600);
  struct Case {
    const char* name;
    const char* refusal;
  };
  const Case cases[] = {
      {"private", nullptr},
      {"group", kGrantsAnother},
      {"others", kGrantsAnother},
      {"link", "private directory required"},
      {"file", "private directory required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectOutcome([&] { CheckDir(Path(c.name)); }, c.refusal);
  }
  ExpectSystemError([&] { CheckDir(Path("missing")); },
                    "lstat " + Path("missing") + ": no such file or directory",
                    ErrorKind::NotFound);
}

TEST_F(PrivateFileTest, EnsureDirMakesOnlyTheLastDirectoryPrivate) {
  // Two missing parents and the last component are all created by one call.
  const std::string path = Path("config/molvex/setups");
  EnsureDir(path);
  // The parents come out 0755 because MakeDirs asks for 0755 and the fixture's umask is 022.
  EXPECT_EQ(ModeOf(Path("config")), 0755u);
  EXPECT_EQ(ModeOf(Path("config/molvex")), 0755u);
  EXPECT_EQ(ModeOf(path), 0700u);
  EXPECT_NO_THROW(EnsureDir(path));
  // With a trailing slash the path still names cache, which ends up 0700.
  EXPECT_NO_THROW(EnsureDir(Path("config/molvex/cache/")));
  EXPECT_EQ(ModeOf(Path("config/molvex/cache")), 0700u);
}

TEST_F(PrivateFileTest, EnsureDirChecksAnExistingPathAndRepairsNothing) {
  MakeDir(Path("shared"), 0755);
  MakeDir(Path("private"), 0700);
  std::filesystem::create_directory_symlink(Path("private"), Path("link"));
  WriteText(Path("file"), "x", 0600);
  struct Case {
    const char* name;
    const char* refusal;
    mode_t mode;
  };
  // Each mode is the one the path already had (a symlink reports 0777 to lstat), showing that
  // EnsureDir changes none of them.
  const Case cases[] = {
      {"shared", kGrantsAnother, 0755},
      {"link", "private directory required", 0777},
      {"file", "private directory required", 0600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectRefusal([&] { EnsureDir(Path(c.name)); }, c.refusal);
    EXPECT_EQ(ModeOf(Path(c.name)), c.mode);
  }
  EXPECT_EQ(ModeOf(Path("private")), 0700u);
}

TEST_F(PrivateFileTest, EnsureDirReturnsTheSystemsFailure) {
  WriteText(Path("file"), "x", 0600);
  // Under a regular file lstat reports ENOTDIR, which is not NotFound, so EnsureDir rethrows
  // before it tries to create anything.
  ExpectSystemError([&] { EnsureDir(Path("file/sub")); },
                    "lstat " + Path("file/sub") + ": not a directory",
                    ErrorKind::NotDirectory);
  ExpectSystemError([&] { EnsureDir(Path("file/sub/deeper")); },
                    "lstat " + Path("file/sub/deeper") + ": not a directory",
                    ErrorKind::NotDirectory);
}

TEST_F(PrivateFileTest, AnotherOwnerIsRefusedBeforeTheModeIsLookedAt) {
  // Only root can give a file to another user, so the test is skipped for anyone else.
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file away needs root";
  WriteText(Path("private"), "x", 0600);
  WriteText(Path("open"), "x", 0644);
  MakeDir(Path("dir"), 0700);
  for (const char* name : {"private", "open", "dir"}) {
    // Gives each path to a uid and gid other than the test's own.
    ASSERT_EQ(::chown(Path(name).c_str(), 65534, 65534), 0);
  }
  // open (0644) gets the owner text and not the grants text, because the owner is checked first.
  ExpectRefusal([&] { CheckFile(Path("private")); }, kNotOwned);
  ExpectRefusal([&] { CheckFile(Path("open")); }, kNotOwned);
  ExpectRefusal([&] { CheckDir(Path("dir")); }, kNotOwned);
  ExpectRefusal([&] { EnsureDir(Path("dir")); }, kNotOwned);
}

}  // namespace
}  // namespace molv::privatefile
