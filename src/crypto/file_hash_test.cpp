/*
 * Checks fileHash and HashFile against Sha256Hex of the same bytes held in memory. The cases cover
 * sizes around the 256 KiB piece and the sixteen-piece ring, paths that are not regular files, an
 * ended context, sparse files and a file shortened while it is hashed. makeSparse builds each
 * sparse file and returns the in-memory copy to compare with. hashOf runs HashFile with a
 * beforeChunk hook, which the tests use to cancel a context or cut the file at the third chunk.
 */
#include "crypto/file_hash.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/encoding.h"
#include "crypto/sha256.h"
#include "platform/file.h"
#include "platform/image_file.h"
#include "testing/testing.h"

namespace molv::crypto {
namespace {

using molv::testing::ErrorOf;

// The sizes 0, 1 and one below, at and one above 256 KiB sit on the edge between the single-piece
// path and the reading thread. The 4 MiB sizes sit around the length that fills all sixteen ring
// buffers once. 12 MiB + 3 turns the ring several times and ends in a partial piece.
TEST(FileHashTest, WholeFilesAcrossBlockEdges) {
  molv::testing::TempDir tmp;
  constexpr std::size_t kKiB = 1 << 10;
  constexpr std::size_t kMiB = 1 << 20;
  for (std::size_t size : {std::size_t{0},
                           std::size_t{1},
                           256 * kKiB - 1,
                           256 * kKiB,
                           256 * kKiB + 1,
                           4 * kMiB - 1,
                           4 * kMiB,
                           4 * kMiB + 1,
                           12 * kMiB + 3}) {
    std::string data(size, '\0');
    // The bytes depend on the offset, and i / 4096 shifts the pattern every 4 KiB, so a piece
    // hashed at the wrong offset or hashed twice changes the digest.
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i * 7 + i / 4096);
    const std::string path = tmp.File("f" + std::to_string(size));
    // The stream is a temporary, so the file is flushed and closed before fileHash opens it.
    std::ofstream(path, std::ios::binary) << data;
    const auto result = fileHash(Context::Background(), path);
    EXPECT_EQ(result.Hex, Sha256Hex(data)) << size;
    EXPECT_EQ(result.Bytes, size);
    EXPECT_FALSE(result.Error) << size;
  }
}

TEST(FileHashTest, OnlyRegularFiles) {
  molv::testing::TempDir tmp;
  // The first two cases, a directory and a character device, are refused for their kind. A missing
  // path keeps the system's open error, because openRegular rethrows it when Lstat does not show a
  // non-regular file.
  EXPECT_EQ(ErrorOf([&] { fileHash(Context::Background(), tmp.Path().string()); }),
            "regular image file required");
  EXPECT_EQ(ErrorOf([&] { fileHash(Context::Background(), "/dev/null"); }),
            "regular image file required");
  EXPECT_EQ(ErrorOf([&] { fileHash(Context::Background(), tmp.File("missing")); }),
            "open " + tmp.File("missing") + ": no such file or directory");
}

// Files of one piece, of several and empty ones: the hash stops at its next chunk once the
// context has ended, and throws its error rather than handing back a result.
TEST(FileHashTest, AnEndedContextStopsTheHash) {
  // The context is cancelled before any hash. For 0 bytes the check in the tail loop throws; for 1
  // byte and 3 MiB, beforeChunk throws before the first piece. In every case the error is thrown,
  // not handed back in Error.
  molv::testing::TempDir tmp;
  const Context ctx = Context::WithCancel(Context::Background());
  ctx.Cancel();
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{3} << 20}) {
    const std::string path = tmp.File("f" + std::to_string(size));
    std::ofstream(path, std::ios::binary) << std::string(size, 'x');
    EXPECT_EQ(ErrorOf([&] { fileHash(ctx, path); }), "context canceled") << size;
  }
}

// A FIFO without a writer is refused by its kind; the open does not wait for a writer.
TEST(FileHashTest, AFifoIsRefusedWithoutWaiting) {
  molv::testing::TempDir tmp;
  const std::string path = tmp.File("fifo");
  // The FIFO has no writer, so an open that waited would hang the test; the open returns at once
  // and the Stat check refuses the FIFO.
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  EXPECT_EQ(ErrorOf([&] { fileHash(Context::Background(), path); }), "regular image file required");
}

// A file of length bytes, holes except for the given pieces of data, and the same bytes in memory.
struct Sparse {
  std::uint64_t length;
  std::vector<std::pair<std::uint64_t, std::size_t>> data;  // offset, size
};

// resize_file leaves the whole length unwritten, as a hole where the file system supports them,
// and only the listed ranges are written. The returned string holds the same bytes, with zeros
// elsewhere. When ranges overlap, the later one wins in both copies.
std::string makeSparse(const std::string& path, const Sparse& s) {
  std::string bytes(s.length, '\0');
  std::ofstream(path, std::ios::binary).close();
  std::filesystem::resize_file(path, s.length);
  platform::File f = platform::OpenReadWrite(path);
  for (const auto& [at, n] : s.data) {
    for (std::size_t i = 0; i < n; ++i) bytes[at + i] = static_cast<char>(0x31 + (at + i) % 199);
    f.WriteAt(std::as_bytes(std::span(bytes.data() + at, n)), at);
  }
  f.Close();
  return bytes;
}

// Returns a digest only when HashFile completes. The tests call it inside ErrorOf, where what
// matters is the throw from before or from a short read.
std::string hashOf(platform::File& f, const std::function<void()>& before) {
  Sha256 sha;
  HashFile(f, sha, before);
  return encoding::HexEncode(sha.Final());
}

constexpr std::uint64_t kKiB = 1 << 10;
constexpr std::uint64_t kMiB = 1 << 20;

TEST(HashFileTest, HolesHashAsTheZerosTheyRead) {
  molv::testing::TempDir tmp;
  // The cases place data at the start, middle and end, leave a trailing hole, start with a hole,
  // straddle the 4 MiB edge where the ring wraps, and mix holes inside one 256 KiB piece. This
  // tests Fill's zeros flag on pieces that are all hole and on pieces that are only partly data,
  // which are read whole.
  const std::vector<std::pair<std::string, Sparse>> cases = {
      {"empty", {0, {}}},
      {"only a hole", {10 * kMiB + 5, {}}},
      {"data, holes, hole at end",
       {17 * kMiB + 3, {{0, kMiB}, {5 * kMiB, 10}, {9 * kMiB + 5, 100}}}},
      {"hole, then data to the end", {12 * kMiB + 7, {{8 * kMiB, 4 * kMiB + 7}}}},
      {"data across a chunk edge", {8 * kMiB, {{4 * kMiB - 10, 20}, {8 * kMiB - 1, 1}}}},
      {"holes and data within one chunk and across its edges",
       {2 * kMiB, {{100, 10}, {256 * kKiB - 3, 6}, {kMiB, 256 * kKiB}, {2 * kMiB - 1, 1}}}},
      {"all data", {4 * kMiB + 1, {{0, 4 * kMiB + 1}}}},
  };
  for (const auto& [name, sparse] : cases) {
    const std::string path = tmp.File("f");
    std::filesystem::remove(path);
    const std::string want = makeSparse(path, sparse);
    platform::File f = platform::OpenRead(path);
    // Only this case is checked for real holes: after 1 MiB, the next data is at 5 MiB when the
    // file system keeps holes and at 1 MiB when it fills them.
    if (name == "data, holes, hole at end") {
      // Otherwise nothing here would take the path that skips reads.
      ASSERT_GT(platform::NextData(f, kMiB), kMiB) << "no holes in " << tmp.Path();
    }
    Sha256 sha;
    // HashFile returns the length it saw on entry. The digest must match the zero-filled copy
    // whether or not the gaps were stored as holes.
    EXPECT_EQ(HashFile(f, sha, {}), sparse.length) << name;
    EXPECT_EQ(encoding::HexEncode(sha.Final()), Sha256Hex(want)) << name;
  }
}

// The same 40 MiB length is used once as all data and once as all hole. When chunks stays at 3, no
// chunk starts after the throw: the throw leaves HashInto, and readAhead's destructor stops the
// reader and joins it.
TEST(HashFileTest, WhatBeforeChunkThrowsStopsIt) {
  molv::testing::TempDir tmp;
  for (const Sparse& sparse : {Sparse{40 * kMiB, {{0, 40 * kMiB}}}, Sparse{40 * kMiB, {}}}) {
    const std::string path = tmp.File("f");
    std::filesystem::remove(path);
    makeSparse(path, sparse);
    platform::File f = platform::OpenRead(path);
    Context ctx = Context::WithCancel(Context::Background());
    int chunks = 0;
    const std::string err = ErrorOf([&] {
      hashOf(f, [&] {
        if (++chunks == 3) ctx.Cancel();
        ctx.Check();
      });
    });
    EXPECT_EQ(err, "context canceled") << sparse.data.size();
    EXPECT_EQ(chunks, 3) << "chunks were started after the cancel";
  }
}

// Both files are 20 MiB, and the third beforeChunk shrinks them to 10 MiB. With all data, a later
// ReadAt past the new end comes back short and Fill throws. With only the first MiB as data, the
// cut falls in a hole that is never read, and HashFile's final size check reports it.
TEST(HashFileTest, AFileCutShortWhileHashedIsAnError) {
  molv::testing::TempDir tmp;
  // Cut at the third chunk: inside data that is still to be read, or inside a trailing hole that
  // is never read.
  for (const Sparse& sparse :
       {Sparse{20 * kMiB, {{0, 20 * kMiB}}}, Sparse{20 * kMiB, {{0, kMiB}}}}) {
    const std::string path = tmp.File("f");
    std::filesystem::remove(path);
    makeSparse(path, sparse);
    platform::File f = platform::OpenRead(path);
    int chunks = 0;
    const std::string err = ErrorOf([&] {
      hashOf(f, [&] {
        if (++chunks == 3) std::filesystem::resize_file(path, 10 * kMiB);
      });
    });
    EXPECT_EQ(err, "read " + path + ": unexpected end of file") << sparse.data.size();
  }
}

}  // namespace
}  // namespace molv::crypto
