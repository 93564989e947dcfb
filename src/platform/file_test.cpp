/*
 * Exercises the platform file layer against a real temporary directory: File handle reads, writes,
 * truncation and moves; path calls for status, listing, renaming, removing and making folders;
 * path arithmetic; bounded reads; and direct-I/O writeback. SetUp resolves the temporary directory
 * to its canonical form, so expected messages, which embed full paths, match what the library
 * reports. Failures are checked through ExpectSystemError, which compares both the message, shaped
 * "call path: reason", and the ErrorKind. POSIX calls such as open, pipe, mkfifo, utimensat and
 * umask set up states that the library then reads back.
 */
#include "platform/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "platform/image_file.h"
#include "platform/link.h"
#include "platform/writeback.h"
#include "testing/testing.h"

namespace molv::platform {
namespace {

class FileTest : public ::testing::Test {
 protected:
  // canonical resolves any links in the temporary path, so Path() spells paths the way the library
  // and the working directory report them.
  void SetUp() override { dir_ = std::filesystem::canonical(tmp_.Path()).string(); }

  // A name holding a NUL byte passes through unchanged, since std::string carries the byte.
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  static void WriteText(const std::string& path, const std::string& text) {
    // The temporary stream is flushed and closed at the end of the statement, so the text is on
    // disk before the next line runs.
    std::ofstream(path, std::ios::binary) << text;
  }
  static std::string ReadText(const std::string& path) {
    // Reads the whole file through rdbuf; a file that cannot be opened yields an empty string, not
    // a failure.
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static File OpenWrite(const std::string& path) {
    // O_CREAT without O_TRUNC keeps any existing content; the File is handed the descriptor and
    // records path as its name.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    EXPECT_GE(fd, 0);
    return {fd, path};
  }

  ::molv::testing::TempDir tmp_{"molv-file"};
  // Canonical form of tmp_'s directory, set in SetUp; every expected path and message is built
  // from it.
  std::string dir_;
};

// Requires action to throw SystemError with exactly this what() text and this Kind; returning
// normally is recorded as a failure, and any other exception type propagates out of the test.
void ExpectSystemError(const std::function<void()>& action, const std::string& text,
                       ErrorKind kind) {
  try {
    action();
    ADD_FAILURE() << "no error; expected " << text;
  } catch (const SystemError& e) {
    EXPECT_EQ(e.what(), text);
    EXPECT_EQ(e.Kind(), kind) << e.what();
  }
}

// Views a string's storage as writable bytes for use as a read buffer; the string must already
// have the wanted size, because reads fill at most the span.
std::span<std::byte> Bytes(std::string& s) { return std::as_writable_bytes(std::span(s)); }

TEST_F(FileTest, WritesReadsAndSetsLength) {
  const std::string path = Path("data");
  File file = OpenWrite(path);
  EXPECT_EQ(file.Name(), path);
  // "hello, " is 7 bytes and "world" 5, so the size below is 12.
  file.Write("hello, ");
  file.Write(std::string_view("world"));
  EXPECT_EQ(file.Size(), 12u);

  std::string middle(5, '\0');
  // 5 bytes at offset 7 are exactly "world".
  EXPECT_EQ(file.ReadAt(Bytes(middle), 7), 5u);
  EXPECT_EQ(middle, "world");
  std::string tail(10, '\0');
  EXPECT_EQ(file.ReadAt(Bytes(tail), 10), 2u);  // short only at the end
  EXPECT_EQ(tail.substr(0, 2), "ld");

  // Overwrites the "w" at offset 7, giving "hello, Jorld".
  file.WriteAt(std::as_bytes(std::span("J", 1)), 7);
  // Cutting to 9 keeps "hello, Jo"; growing back to 11 pads with two zero bytes.
  file.Truncate(9);
  file.Truncate(11);
  file.Sync();
  file.Close();
  EXPECT_FALSE(file.IsOpen());
  // The expected text is built with an explicit length so its two trailing NULs are kept.
  EXPECT_EQ(ReadText(path), std::string("hello, Jo\0\0", 11));
}

TEST_F(FileTest, WriteAtPastTheEndLeavesZeros) {
  const std::string path = Path("sparse");
  File file = OpenWrite(path);
  // 1 << 20 is 1048576, so the size becomes 1048579 and the gap before "end" reads back as zeros.
  const std::uint64_t offset = 1 << 20;
  file.WriteAt(std::as_bytes(std::span("end", 3)), offset);
  EXPECT_EQ(file.Size(), offset + 3);
  std::string head(4096, 'x');
  EXPECT_EQ(file.ReadAt(Bytes(head), 0), head.size());
  EXPECT_EQ(head, std::string(4096, '\0'));
}

TEST_F(FileTest, ReadsSequentiallyUntilTheEnd) {
  const std::string path = Path("seq");
  WriteText(path, "abcdefg");
  File file = OpenRead(path);
  std::string buffer(3, '\0');
  // A 3-byte buffer takes "abc", "def", then a short "g"; only the first n bytes of each read are
  // appended, and a return of 0 ends the loop.
  std::string all;
  while (std::size_t n = file.Read(Bytes(buffer))) all += buffer.substr(0, n);
  EXPECT_EQ(all, "abcdefg");
  // Once at the end, further reads keep returning 0 rather than throwing.
  EXPECT_EQ(file.Read(Bytes(buffer)), 0u);
}

TEST_F(FileTest, SystemFailuresCarryTheCallThePathAndTheKind) {
  WriteText(Path("plain"), "x");
  std::filesystem::create_directory(Path("dir"));
  struct Case {
    std::string name;
    std::function<void()> action;
    std::string text;
    ErrorKind kind;
  };
  // The message prefix names the failing call; the NUL case renders the byte as \x00 and, like
  // other invalid arguments, has kind Other.
  const std::vector<Case> cases = {
      {"missing",
       [&] { OpenRead(Path("missing")); },
       "open " + Path("missing") + ": no such file or directory",
       ErrorKind::NotFound},
      {"under a file",
       [&] { OpenRead(Path("plain/x")); },
       "open " + Path("plain/x") + ": not a directory",
       ErrorKind::NotDirectory},
      {"NUL byte",
       [&] { OpenRead(Path(std::string("a\0b", 3))); },
       "open " + Path("a\\x00b") + ": invalid argument",
       ErrorKind::Other},
      {"read a directory",
       [&] {
         // Opening a directory for reading succeeds; the failure appears only at the read.
         File dir = OpenRead(Path("dir"));
         std::string buffer(8, '\0');
         dir.Read(Bytes(buffer));
       },
       "read " + Path("dir") + ": is a directory",
       ErrorKind::IsDirectory},
      {"write a read-only handle",
       [&] { OpenRead(Path("plain")).Write("y"); },
       "write " + Path("plain") + ": bad file descriptor",
       ErrorKind::Other},
      {"close twice",
       [&] {
         // The second Close fails with the library's own "file already closed" text, not a system
         // message.
         File file = OpenRead(Path("plain"));
         file.Close();
         file.Close();
       },
       "close " + Path("plain") + ": file already closed",
       ErrorKind::Other},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectSystemError(c.action, c.text, c.kind);
  }
  // None of the failing actions, including the refused write, changed the plain file.
  EXPECT_EQ(ReadText(Path("plain")), "x");
}

// The system would act on the text before the NUL; every call that names a path refuses it
// instead and leaves the shorter path alone.
TEST_F(FileTest, PathsWithANulAreRefused) {
  WriteText(Path("a"), "kept");
  std::filesystem::create_directory(Path("d"));
  // shownA is how messages render a, with the NUL escaped.
  const std::string a = Path(std::string("a\0b", 3));
  const std::string shownA = Path("a\\x00b");
  const std::string c = Path(std::string("c\0d", 3));
  struct Case {
    std::string name;
    std::function<void()> action;
    std::string text;
  };
  // Calls that take two paths name both, separated by a space, whichever one holds the NUL; moving
  // without replacement reports as rename.
  const std::vector<Case> cases = {
      {"open", [&] { OpenRead(a); }, "open " + shownA},
      {"bounded read", [&] { ReadBounded(a, 16); }, "open " + shownA},
      {"open for writing", [&] { OpenReadWrite(a); }, "open " + shownA},
      {"status", [&] { Lstat(a); }, "lstat " + shownA},
      {"list", [&] { ListDir(Path(std::string("d\0x", 3))); }, "opendir " + Path("d\\x00x")},
      {"rename from", [&] { ReplaceFile(a, Path("c")); }, "rename " + shownA + " " + Path("c")},
      {"rename to",
       [&] { ReplaceFile(Path("a"), c); },
       "rename " + Path("a") + " " + Path("c\\x00d")},
      {"remove", [&] { Remove(a); }, "remove " + shownA},
      {"make folders", [&] { MakeDirs(c, 0755); }, "mkdir " + Path("c\\x00d")},
      {"link from", [&] { Link(a, Path("c")); }, "link " + shownA + " " + Path("c")},
      {"link to", [&] { Link(Path("a"), c); }, "link " + Path("a") + " " + Path("c\\x00d")},
      {"move to",
       [&] { MoveNoReplace(Path("a"), c); },
       "rename " + Path("a") + " " + Path("c\\x00d")},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Every refusal reads "invalid argument" with kind Other, whatever the call.
    ExpectSystemError(k.action, k.text + ": invalid argument", ErrorKind::Other);
    // After each case the text before the NUL is untouched: "a" keeps its content and no "c"
    // appears.
    EXPECT_EQ(ReadText(Path("a")), "kept");
    EXPECT_FALSE(std::filesystem::exists(Path("c")));
  }
}

TEST(IsAbsolute, OnlyARootedPath) {
  // Only a leading slash makes a path absolute here; a drive prefix or a tilde does not, and an
  // empty string is relative.
  for (const char* path : {"/", "/etc/x", "//x"}) EXPECT_TRUE(IsAbsolute(path)) << path;
  for (const char* path : {"", "x", "./x", "C:/x", "~/x"}) EXPECT_FALSE(IsAbsolute(path)) << path;
}

TEST_F(FileTest, ListsAFolderInNameOrder) {
  // The expected list is in byte order, so the dot name comes first and the non-ASCII name last;
  // "." and ".." are never listed, and links and folders appear as plain names.
  for (const char* name : {"b", ".hidden", "a", "\xc3\xa9"}) WriteText(Path(name), "");
  std::filesystem::create_directory(Path("dir"));
  std::filesystem::create_symlink("a", Path("link"));
  EXPECT_EQ(ListDir(dir_),
            (std::vector<std::string>{".hidden", "a", "b", "dir", "link", "\xc3\xa9"}));
  // A limit reads no more names than it allows, whichever the system lists first.
  EXPECT_EQ(ListDir(dir_, 2).size(), 2u);
  // A limit equal to the entry count returns all six.
  EXPECT_EQ(ListDir(dir_, 6).size(), 6u);
  ExpectSystemError([&] { ListDir(Path("missing")); },
                    "opendir " + Path("missing") + ": no such file or directory",
                    ErrorKind::NotFound);
}

TEST_F(FileTest, StatusGivesTheModificationTime) {
  WriteText(Path("f"), "x");
  // Sets both access and modification time to 1700000000 s plus 123456789 ns.
  struct timespec times[2] = {{1700000000, 123456789}, {1700000000, 123456789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, Path("f").c_str(), times, 0), 0);
  // Milliseconds truncate the nanoseconds: 1700000000 * 1000 + 123 = 1700000000123.
  EXPECT_EQ(Lstat(Path("f")).ModifiedMillis, 1700000000123);
  // Status taken from an open handle gives the same value as Lstat of its path.
  EXPECT_EQ(Stat(OpenRead(Path("f"))).ModifiedMillis, 1700000000123);
}

TEST_F(FileTest, MovedFromFileIsClosedAndOwnsNothing) {
  WriteText(Path("plain"), "abc");
  File first = OpenRead(Path("plain"));
  // Moving leaves first without a handle.
  File second = std::move(first);
  // The moved-from state is what this test is about.
  // NOLINTNEXTLINE(bugprone-use-after-move,clang-analyzer-cplusplus.Move)
  EXPECT_FALSE(first.IsOpen());
  EXPECT_TRUE(second.IsOpen());
  std::string buffer(3, '\0');
  EXPECT_EQ(second.Read(Bytes(buffer)), 3u);
  // Move assignment hands second's handle back to first, which had nothing to close.
  first = std::move(second);
  EXPECT_TRUE(first.IsOpen());
}

TEST_F(FileTest, ReadBoundedFlagsOnlyWhatIsOverTheLimit) {
  struct Case {
    std::size_t size;
    std::size_t limit;
  };
  // Sizes sit below, at and above each limit, including a zero size and a zero limit, and reach
  // above 64 KiB and 128 KiB.
  const Case cases[] = {{0, 0},
                        {1, 0},
                        {0, 10},
                        {9, 10},
                        {10, 10},
                        {11, 10},
                        {100, 10},
                        {200000, 200000},
                        {200001, 200000},
                        {200000, 131072},
                        {65536, 65535}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "size " << c.size << " limit " << c.limit);
    std::string content(c.size, '\0');
    // Letters cycle a..z, so data taken from a wrong offset shows up as a mismatch.
    for (std::size_t i = 0; i < c.size; ++i) content[i] = static_cast<char>('a' + i % 26);
    const std::string path = Path("bounded");
    WriteText(path, content);
    const BoundedRead got = ReadBounded(path, c.limit);
    // OverLimit is set exactly when the file is longer than the limit; substr clamps, so Data is
    // the first limit bytes or the whole file.
    EXPECT_EQ(got.OverLimit, c.size > c.limit);
    EXPECT_EQ(got.Data, content.substr(0, c.limit));
  }
}

TEST_F(FileTest, ReadBoundedTakesAtMostOneByteMoreThanTheLimit) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  File reader(fds[0], "pipe");
  // 108 bytes: 100 for the limit, one that reveals the excess, and 7 that must stay unread.
  const std::string sent(100 + 1 + 7, 'z');
  ASSERT_EQ(::write(fds[1], sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
  ::close(fds[1]);

  // A pipe has no size to check in advance, so exceeding the limit shows only when byte 101 is
  // read; 100 bytes are kept.
  const BoundedRead got = ReadBounded(reader, 100);
  EXPECT_TRUE(got.OverLimit);
  EXPECT_EQ(got.Data.size(), 100u);
  std::string rest(64, '\0');
  // The 7 bytes after the extra one are still in the pipe, so no more than limit + 1 bytes were
  // consumed.
  EXPECT_EQ(reader.Read(Bytes(rest)), 7u);
}

TEST_F(FileTest, LstatDoesNotFollowLinks) {
  WriteText(Path("file"), "12345");
  ::chmod(Path("file").c_str(), 0640);
  std::filesystem::create_directory(Path("dir"));
  std::filesystem::create_symlink(Path("file"), Path("link"));
  std::filesystem::create_symlink(Path("gone"), Path("dangling"));
  // A FIFO is neither a file, a folder nor a link, so it maps to Other.
  ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0600), 0);

  struct Case {
    std::string name;
    FileType type;
  };
  const Case cases[] = {{"file", FileType::Regular},
                        {"dir", FileType::Directory},
                        {"link", FileType::Symlink},
                        {"dangling", FileType::Symlink},
                        {"fifo", FileType::Other}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FileStatus status = Lstat(Path(c.name));
    EXPECT_EQ(status.Type, c.type);
    // Owner is the effective user for every entry, the links themselves included.
    EXPECT_EQ(status.Owner, ::geteuid());
  }
  const FileStatus file = Lstat(Path("file"));
  EXPECT_EQ(file.Size, 5u);
  // Mode holds only the permission bits set by chmod, without the file-type bits.
  EXPECT_EQ(file.Mode, 0640u);

  ExpectSystemError([&] { Lstat(Path("missing")); },
                    "lstat " + Path("missing") + ": no such file or directory",
                    ErrorKind::NotFound);
  // A path through a regular file fails as not-a-directory rather than not-found.
  ExpectSystemError([&] { Lstat(Path("file/x")); },
                    "lstat " + Path("file/x") + ": not a directory",
                    ErrorKind::NotDirectory);
}

TEST_F(FileTest, StatOfAPathFollowsLinks) {
  WriteText(Path("file"), "12345");
  std::filesystem::create_directory(Path("dir"));
  std::filesystem::create_symlink(Path("file"), Path("link"));
  std::filesystem::create_directory_symlink(Path("dir"), Path("dirlink"));
  std::filesystem::create_symlink(Path("gone"), Path("dangling"));

  struct Case {
    std::string name;
    FileType type;
  };
  const Case cases[] = {{"file", FileType::Regular},
                        {"link", FileType::Regular},
                        {"dir", FileType::Directory},
                        {"dirlink", FileType::Directory}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Links to a file and to a folder report their target's type.
    EXPECT_EQ(Stat(Path(c.name)).Type, c.type);
  }
  // The link reports its target's 5 bytes.
  EXPECT_EQ(Stat(Path("link")).Size, 5u);
  // Because stat follows the link, a dangling link fails as not found.
  ExpectSystemError([&] { Stat(Path("dangling")); },
                    "stat " + Path("dangling") + ": no such file or directory",
                    ErrorKind::NotFound);
}

// Nothing but a regular file is opened, and nothing is waited on: no one writes to the pipe.
TEST_F(FileTest, OpenRegularOpensOnlyARegularFile) {
  WriteText(Path("file"), "12345");
  std::filesystem::create_directory(Path("dir"));
  std::filesystem::create_symlink(Path("file"), Path("link"));
  ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0600), 0);
  std::filesystem::create_symlink(Path("fifo"), Path("fifolink"));

  // A plain file opens under either policy; a link opens only with Follow.
  for (const auto& [name, links] :
       {std::pair{"file", Links::Refuse}, std::pair{"link", Links::Follow}}) {
    SCOPED_TRACE(name);
    File file = OpenRegular(Path(name), links);
    EXPECT_EQ(ReadBounded(file, 10).Data, "12345");
  }
  struct Case {
    std::string path;
    Links links;
  };
  // Refused: a link under Refuse, a FIFO directly or through a link, a folder, and a device node.
  const Case refused[] = {{Path("link"), Links::Refuse},
                          {Path("fifo"), Links::Refuse},
                          {Path("fifolink"), Links::Follow},
                          {Path("dir"), Links::Follow},
                          {"/dev/null", Links::Follow}};
  for (const Case& c : refused) {
    SCOPED_TRACE(c.path);
    // Only the message text is compared here, not the kind.
    EXPECT_EQ(::molv::testing::ErrorOf([&] { OpenRegular(c.path, c.links); }),
              "open " + c.path + ": not a regular file");
  }
}

TEST_F(FileTest, ReplaceFileRenamesOverTheTarget) {
  WriteText(Path("new"), "new");
  WriteText(Path("old"), "old");
  ReplaceFile(Path("new"), Path("old"));
  EXPECT_EQ(ReadText(Path("old")), "new");
  // Rename moves, so the source name is gone.
  EXPECT_FALSE(std::filesystem::exists(Path("new")));

  WriteText(Path("fresh"), "fresh");
  // A missing target is simply created.
  ReplaceFile(Path("fresh"), Path("absent"));
  EXPECT_EQ(ReadText(Path("absent")), "fresh");

  ExpectSystemError([&] { ReplaceFile(Path("none"), Path("old")); },
                    "rename " + Path("none") + " " + Path("old") + ": no such file or directory",
                    ErrorKind::NotFound);
  // A failed replace leaves the target as it was.
  EXPECT_EQ(ReadText(Path("old")), "new");

  std::filesystem::create_directory(Path("dir"));
  WriteText(Path("onto-dir"), "x");
  // A file cannot be renamed over a folder; the kind is IsDirectory.
  ExpectSystemError([&] { ReplaceFile(Path("onto-dir"), Path("dir")); },
                    "rename " + Path("onto-dir") + " " + Path("dir") + ": is a directory",
                    ErrorKind::IsDirectory);
}

TEST_F(FileTest, MoveNoReplaceNeverReplaces) {
  WriteText(Path("new"), "new");
  MoveNoReplace(Path("new"), Path("placed"));
  EXPECT_EQ(ReadText(Path("placed")), "new");
  EXPECT_FALSE(std::filesystem::exists(Path("new")));

  WriteText(Path("other"), "other");
  // An existing target fails with Exists, and both files keep their content.
  ExpectSystemError([&] { MoveNoReplace(Path("other"), Path("placed")); },
                    "rename " + Path("other") + " " + Path("placed") + ": file exists",
                    ErrorKind::Exists);
  EXPECT_EQ(ReadText(Path("placed")), "new");
  EXPECT_EQ(ReadText(Path("other")), "other");
}

TEST_F(FileTest, RemoveTakesFilesAndEmptyDirectories) {
  WriteText(Path("file"), "x");
  std::filesystem::create_directory(Path("empty"));
  std::filesystem::create_directories(Path("full/inner"));
  Remove(Path("file"));
  Remove(Path("empty"));
  EXPECT_FALSE(std::filesystem::exists(Path("file")));
  EXPECT_FALSE(std::filesystem::exists(Path("empty")));

  // A non-empty folder is refused with kind Exists.
  ExpectSystemError([&] { Remove(Path("full")); },
                    "remove " + Path("full") + ": directory not empty",
                    ErrorKind::Exists);
  // A second removal of the same file fails as NotFound.
  ExpectSystemError([&] { Remove(Path("file")); },
                    "remove " + Path("file") + ": no such file or directory",
                    ErrorKind::NotFound);
}

TEST_F(FileTest, MakeDirsCreatesEveryMissingParent) {
  // Mask 022 clears no bit of 0750, so the modes checked below are exactly the ones requested; the
  // old mask is restored afterwards.
  const mode_t oldMask = ::umask(022);
  MakeDirs(Path("a/b/c"), 0750);
  MakeDirs(Path("a/b/c/"), 0750);  // existing: nothing to do
  ::umask(oldMask);
  for (const char* name : {"a", "a/b", "a/b/c"}) {
    SCOPED_TRACE(name);
    const FileStatus status = Lstat(Path(name));
    EXPECT_EQ(status.Type, FileType::Directory);
    // Every level created gets the mode, not only the last.
    EXPECT_EQ(status.Mode, 0750u);
  }

  std::filesystem::create_symlink(Path("a"), Path("alias"));
  MakeDirs(Path("alias/d"), 0700);  // a linked parent is followed
  EXPECT_EQ(Lstat(Path("a/d")).Type, FileType::Directory);

  WriteText(Path("file"), "x");
  // An existing non-directory at the path itself is NotDirectory.
  ExpectSystemError([&] { MakeDirs(Path("file"), 0700); },
                    "mkdir " + Path("file") + ": not a directory",
                    ErrorKind::NotDirectory);
  // When a parent is a file, the error names that parent, not the full path.
  ExpectSystemError([&] { MakeDirs(Path("file/x/y"), 0700); },
                    "mkdir " + Path("file") + ": not a directory",
                    ErrorKind::NotDirectory);
}

TEST_F(FileTest, AbsoluteCleansAndStartsFromTheWorkingDirectory) {
  const std::string cwd = std::filesystem::current_path().string();
  // Relative inputs resolve against the working directory, so it is switched to dir_ and restored
  // at the end.
  std::filesystem::current_path(dir_);
  const std::string parent = std::filesystem::path(dir_).parent_path().string();
  struct Case {
    std::string in;
    std::string out;
  };
  // Example: "a//b/./c/.." drops the doubled slash and ".", then ".." cancels "c", giving
  // dir_/a/b; "/.." stays at the root.
  const Case cases[] = {
      {"", dir_},
      {".", dir_},
      {"a/b", dir_ + "/a/b"},
      {"a//b/./c/..", dir_ + "/a/b"},
      {"../q", parent + "/q"},
      {"/x/../y//z/.", "/y/z"},
      {"/..", "/"},
      {"/", "/"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Absolute(c.in), c.out) << c.in;
  }
  // EXPECT_EQ does not return early, so this restore runs even when a case fails.
  std::filesystem::current_path(cwd);
}

TEST(DirTest, GivesTheFolderThatHoldsTheLastElement) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Dir drops the last element and then cleans: in "/a/b/../c", dropping "c" leaves "/a/b/..",
  // whose ".." cancels "b", giving "/a"; trailing slashes are ignored, and an empty or one-element
  // path gives ".".
  const Case cases[] = {
      {"a/b", "a"},
      {"a/b/", "a"},
      {"a", "."},
      {"", "."},
      {"/a", "/"},
      {"/", "/"},
      {"//", "/"},
      {"a//b", "a"},
      {"/a/b/../c", "/a"},
      {"./a", "."},
      {"../a", ".."},
      {"/x/y/config.json", "/x/y"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Dir(c.in), c.out) << c.in;
  }
}

}  // namespace
}  // namespace molv::platform

namespace molv::platform {
namespace {

TEST(JoinTest, JoinsWithOneSeparator) {
  struct Case {
    std::string dir, name, out;
  };
  // Join cleans its result, so "a" + "../b" collapses to "b", and an empty dir leaves only the
  // name.
  const Case cases[] = {
      {"/a", "b", "/a/b"},
      {"/a/", "b", "/a/b"},
      {"", "b", "b"},
      {"a", "../b", "b"},
      {"/home/u/.config/molvex", "config.json", "/home/u/.config/molvex/config.json"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Join(c.dir, c.name), c.out) << c.dir << " + " << c.name;
  }
}

// Direct writing takes aligned blocks straight to storage and hands the rest (memory or a length
// off the alignment, and everything after it) to the ordinary writes; the file holds the same
// bytes either way, and the file is buffered again when the writer is done.
TEST_F(FileTest, DirectWritebackKeepsEveryByteInOrder) {
  struct Case {
    const char* name;
    std::size_t offsetInMemory;
    std::vector<std::size_t> blocks;
  };
  // Sizes mix multiples of kDirectAlign with lengths off the alignment; the cases also cover
  // memory shifted by one byte and no writes at all.
  const Case cases[] = {
      {"aligned blocks and a short tail", 0, {kDirectAlign * 4, kDirectAlign, 100}},
      {"a short block between aligned ones", 0, {kDirectAlign, 10, kDirectAlign * 2}},
      {"unaligned memory", 1, {kDirectAlign * 2, kDirectAlign}},
      {"nothing", 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Path("direct");
    // OpenWrite does not truncate, so the previous case's file is removed first.
    std::filesystem::remove(path);
    // Every block reuses the same memory, so this must hold one alignment of slack plus the
    // largest block, 4 * kDirectAlign.
    std::vector<std::byte> memory(kDirectAlign * 16);
    const auto address = reinterpret_cast<std::uintptr_t>(memory.data());
    // Rounds up to the next multiple: with remainder r, the start advances kDirectAlign - r; the
    // outer modulo makes r = 0 advance by 0.
    std::byte* aligned = memory.data() + (kDirectAlign - address % kDirectAlign) % kDirectAlign;
    std::string expected;
    {
      File file = OpenWrite(path);
      {
        // true asks for direct writing; the inner scope destroys the writer before the flag is
        // checked.
        WritebackWriter writer(file, true);
        std::uint8_t next = 0;
        for (const auto size : c.blocks) {
          const std::span block(aligned + c.offsetInMemory, size);
          // Byte values count up and wrap at 256 across blocks, so a reordered or lost byte shows
          // in the comparison.
          for (auto& b : block) b = std::byte{next++};
          writer.Write(block);
          expected.append(reinterpret_cast<const char*>(block.data()), block.size());
        }
      }
      // Once the writer is gone, O_DIRECT must be clear on the descriptor, so later writes are
      // buffered again.
      EXPECT_EQ(::fcntl(static_cast<int>(file.NativeHandle()), F_GETFL) & O_DIRECT, 0);
      file.Sync();
      file.Close();
    }
    EXPECT_EQ(ReadText(path), expected);
  }
}

}  // namespace
}  // namespace molv::platform
