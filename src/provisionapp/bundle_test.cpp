/*
 * Tests the preload bundle: digest text, the bounds that Descriptor::Validate and Index::Validate
 * keep, strict reading of metadata, the exact-length Copy and Hash, and the byte layout and
 * failure handling of Write. BundleTest holds a release key, a temporary directory, the output
 * path inside it, and the map from digest to cache file that Write reads. cacheObject must put
 * each object's file in place and list it before write is called. Each Write test checks either
 * the exact bytes and descriptor of the bundle, or that a failure leaves no file at the output
 * path.
 */
#include "provisionapp/bundle.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#endif

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "core/encoding.h"
#include "crypto/sha256.h"
#include "privatefile/file.h"
#ifndef _WIN32
#include "platform/testing/fifo_at_open.h"
#endif
#include "provisionapp/internal/strict.h"
#include "provisionapp/testing/image.h"
#include "provisionapp/testing/release.h"
#include "testing/testing.h"

namespace molv::provisionapp {
namespace {

using ::molv::testing::ErrorOf;
using ::molv::testing::TempDir;

using molv::testing::kGiB;
using molv::testing::kMiB;
const std::string kImage = "registry.example/team/app@sha256:" + std::string(64, 'a');

using testing::digestOf;

// A digest text that sorts at position i.
std::string nthDigest(std::size_t i) {
  // Seventeen chars hold the 16 digits and the terminating NUL that snprintf writes.
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016zx", i);
  // Zero padding keeps text order equal to number order, e.g. i = 10 gives 48 zeros then
  // "000000000000000a", which sorts after i = 9. The result is 64 lower-case hex digits, so it
  // passes ValidDigest.
  return "sha256:" + std::string(48, '0') + hex;
}

// The digests come out sorted and distinct, so only the count and sizes vary; these objects have
// no files and suit Index::Validate alone.
std::vector<Object> objectsOfSize(std::size_t count, std::int64_t size) {
  std::vector<Object> objects;
  for (std::size_t i = 0; i < count; ++i) objects.push_back({nthDigest(i), size});
  return objects;
}

// Made through privatefile::Create so the file passes the private-file check that Write applies to
// its sources.
void putPrivate(const std::string& path, std::string_view bytes) {
  platform::File f = privatefile::Create(path);
  f.Write(bytes);
  f.Close();
}

class BundleTest : public ::testing::Test {
 protected:
  // The board is empty by default, so kOmitEmpty leaves it out of the encoded index.
  Index index(std::vector<Object> objects, std::string board = "") const {
    Index i;
    i.Board = std::move(board);
    i.SchemaVersion = 1;
    i.Release = key_.Sign(testing::OneServiceManifest(kImage));
    i.Objects = std::move(objects);
    return i;
  }

  // A private cache file holding bytes, listed under its digest.
  Object cacheObject(std::string_view bytes) {
    const std::string digest = digestOf(bytes);
    // The file is named after the 64 hex digits, without the 7-character "sha256:" prefix.
    const std::string path = dir_.File(digest.substr(7));
    putPrivate(path, bytes);
    files_[digest] = path;
    // The real length of bytes, so the size check in Write passes unless a test changes the file.
    return {digest, static_cast<std::int64_t>(bytes.size())};
  }

  Descriptor write(const Index& i) {
    return Write(Context::Background(), out_, files_, key_.Public(), i);
  }

  // dir_ is declared before out_ because out_'s initializer calls dir_.File.
  testing::ReleaseKey key_;
  TempDir dir_{"molv-bundle"};
  std::string out_ = dir_.File("application.bundle");
  ObjectFiles files_;
};

TEST(ValidDigest, AcceptsOnlyLowerCaseSHA256Text) {
  const std::string hex(64, 'e');
  const struct {
    std::string text;
    bool valid;
  } cases[] = {
      {"sha256:" + hex, true},
      {"sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef", true},
      {"sha256:" + std::string(63, 'e') + "E", false},
      {"sha256:" + hex.substr(1), false},
      {"sha256:" + hex + "e", false},
      {"sha256:" + std::string(63, 'e') + "g", false},
      {"SHA256:" + hex, false},
      {"sha512:" + hex, false},
      {"sha256-" + hex, false},
      {hex, false},
      {"", false},
  };
  // Cases cover upper case, one digit short or long, a non-hex digit, other prefixes, no prefix
  // and the empty text.
  for (const auto& c : cases) EXPECT_EQ(ValidDigest(c.text), c.valid) << c.text;
}

Descriptor goodDescriptor() {
  // A valid baseline: offset 1 MiB, 4096 bytes (eight 512-byte sectors) and 64 lower-case hex
  // digits for both the hash and the release id.
  return {1, "sd-application-tail-v1", kMiB, 4096, std::string(64, 'b'), std::string(64, 'c')};
}

TEST(Descriptor, ValidateKeepsTheExtentRules) {
  const struct {
    const char* name;
    void (*change)(Descriptor&);
    bool valid;
  } cases[] = {
      {"as made", [](Descriptor&) {}, true},
      {"schema 2", [](Descriptor& d) { d.SchemaVersion = 2; }, false},
      {"schema 0", [](Descriptor& d) { d.SchemaVersion = 0; }, false},
      {"other format", [](Descriptor& d) { d.Format = "sd-application-tail-v2"; }, false},
      {"offset at the lowest", [](Descriptor& d) { d.OffsetBytes = kMiB; }, true},
      {"offset below 1 MiB", [](Descriptor& d) { d.OffsetBytes = kMiB - 512; }, false},
      {"offset off the sector", [](Descriptor& d) { d.OffsetBytes = kMiB + 1; }, false},
      {"negative offset", [](Descriptor& d) { d.OffsetBytes = -kMiB; }, false},
      {"one sector", [](Descriptor& d) { d.Bytes = 512; }, true},
      {"no bytes", [](Descriptor& d) { d.Bytes = 0; }, false},
      {"bytes off the sector", [](Descriptor& d) { d.Bytes = 1000; }, false},
      {"16 GiB", [](Descriptor& d) { d.Bytes = 16 * kGiB; }, true},
      {"16 GiB and a sector", [](Descriptor& d) { d.Bytes = 16 * kGiB + 512; }, false},
      {"ends at 256 GiB",
       [](Descriptor& d) {
         d.Bytes = 16 * kGiB;
         // 240 GiB plus 16 GiB ends exactly at 256 GiB, which is still accepted; one sector
         // further is refused.
         d.OffsetBytes = 240 * kGiB;
       },
       true},
      {"ends past 256 GiB",
       [](Descriptor& d) {
         d.Bytes = 16 * kGiB;
         d.OffsetBytes = 240 * kGiB + 512;
       },
       false},
      {"offset near the top of int64",
       [](Descriptor& d) { d.OffsetBytes = std::numeric_limits<std::int64_t>::max() - 511; },
       false},
      {"upper-case sha256", [](Descriptor& d) { d.SHA256 = std::string(64, 'B'); }, false},
      {"prefixed sha256", [](Descriptor& d) { d.SHA256 = "sha256:" + d.SHA256; }, false},
      {"short sha256", [](Descriptor& d) { d.SHA256.pop_back(); }, false},
      {"short release id", [](Descriptor& d) { d.ReleaseID.pop_back(); }, false},
      {"non-hex release id", [](Descriptor& d) { d.ReleaseID[0] = 'x'; }, false},
  };
  // Each case changes one field of the baseline; every rule fails with the same message.
  for (const auto& c : cases) {
    Descriptor d = goodDescriptor();
    c.change(d);
    EXPECT_EQ(ErrorOf([&] { d.Validate(); }),
              c.valid ? "(no error)" : "invalid application preload extent")
        << c.name;
  }
}

TEST(Descriptor, JSONMembersInOrder) {
  // Members appear in JsonFields order; 1048576 is kMiB.
  EXPECT_EQ(json::Encode(goodDescriptor()),
            "{\"schemaVersion\":1,\"format\":\"sd-application-tail-v1\",\"offsetBytes\":1048576,"
            "\"bytes\":4096,\"sha256\":\"" +
                std::string(64, 'b') + "\",\"releaseId\":\"" + std::string(64, 'c') + "\"}");
}

TEST_F(BundleTest, IndexValidateReturnsTheProjectedManifest) {
  // Three sorted objects of one byte each satisfy the object rules, so the manifest comes back.
  const protocol::Manifest m = index(objectsOfSize(3, 1)).Validate(key_.Public());
  ASSERT_EQ(m.Services.size(), 1u);
  EXPECT_EQ(m.Services[0].Image, kImage);
}

TEST_F(BundleTest, IndexValidateRules) {
  const auto withObjects = [](std::vector<Object> objects) {
    return [objects](Index& i) { i.Objects = objects; };
  };
  std::vector<Object> unsorted = objectsOfSize(3, 1);
  std::swap(unsorted[0], unsorted[2]);
  std::vector<Object> duplicate = objectsOfSize(3, 1);
  duplicate[2].Digest = duplicate[1].Digest;
  std::vector<Object> badDigest = objectsOfSize(3, 1);
  badDigest[1].Digest = "sha256:" + std::string(64, 'A');
  std::vector<Object> empty = objectsOfSize(3, 1);
  empty[0].Size = 0;
  std::vector<Object> negative = objectsOfSize(3, 1);
  negative[0].Size = -1;
  std::vector<Object> largest = objectsOfSize(3, 1);
  // 4 GiB is the largest object accepted; one byte more is refused.
  largest[1].Size = 4 * kGiB;
  std::vector<Object> tooLarge = objectsOfSize(3, 1);
  tooLarge[1].Size = 4 * kGiB + 1;
  // Four objects of 4 GiB total exactly 16 GiB; a fifth object of one byte pushes the sum past the
  // bound.
  std::vector<Object> sixteen = objectsOfSize(4, 4 * kGiB);
  std::vector<Object> sixteenAndOne = objectsOfSize(5, 4 * kGiB);
  sixteenAndOne[4].Size = 1;
  // The total is judged object by object: an invalid object after the bound is never reached.
  std::vector<Object> boundFirst = sixteenAndOne;
  boundFirst.push_back({"bad", 1});

  const struct {
    const char* name;
    std::function<void(Index&)> change;
    std::string want;
  } cases[] = {
      {"3 objects", withObjects(objectsOfSize(3, 1)), "(no error)"},
      {"4,096 objects", withObjects(objectsOfSize(4096, 1)), "(no error)"},
      {"2 objects", withObjects(objectsOfSize(2, 1)), "invalid preload object count"},
      {"4,097 objects", withObjects(objectsOfSize(4097, 1)), "invalid preload object count"},
      {"schema 2", [](Index& i) { i.SchemaVersion = 2; }, "invalid preload object count"},
      {"schema 0", [](Index& i) { i.SchemaVersion = 0; }, "invalid preload object count"},
      {"unsorted", withObjects(unsorted), "invalid preload object"},
      {"equal digests", withObjects(duplicate), "invalid preload object"},
      {"upper-case digest", withObjects(badDigest), "invalid preload object"},
      {"empty object", withObjects(empty), "invalid preload object"},
      {"negative size", withObjects(negative), "invalid preload object"},
      {"object of 4 GiB", withObjects(largest), "(no error)"},
      {"object above 4 GiB", withObjects(tooLarge), "invalid preload object"},
      {"16 GiB in all", withObjects(sixteen), "(no error)"},
      {"16 GiB and a byte", withObjects(sixteenAndOne), "preload exceeds bounds"},
      {"bound before a later object", withObjects(boundFirst), "preload exceeds bounds"},
      {"release checked first",
       [](Index& i) {
         // Objects are emptied and the signature broken: the signature error is reported rather
         // than the count, so the release is verified before the objects.
         i.Objects.clear();
         i.Release.Signature = "AAAA";
       },
       "invalid release signature"},
      {"altered payload",
       [](Index& i) { i.Release.ID = std::string(64, '0'); },
       "release identity mismatch"},
  };
  for (const auto& c : cases) {
    // Cases that do not set Objects start from an empty list and so end on the count error once
    // the release passes.
    Index i = index({});
    c.change(i);
    EXPECT_EQ(ErrorOf([&] { i.Validate(key_.Public()); }), c.want) << c.name;
  }
}

TEST_F(BundleTest, IndexValidateNeedsTheBoardForNewerManifests) {
  Index i = index(objectsOfSize(3, 1));
  // A version-7 manifest with the empty default board is refused.
  i.Release = key_.Sign(testing::OneServiceManifest(kImage, 7));
  EXPECT_EQ(ErrorOf([&] { i.Validate(key_.Public()); }),
            "manifest version 7 requires immutable device board identity");
  // A key that does not match the signer fails as a bad signature.
  EXPECT_EQ(ErrorOf([&] { index(objectsOfSize(3, 1)).Validate(std::string(32, 'k')); }),
            "invalid release signature");
}

// A small type to drive strict with a nested Object.
struct Plan {
  std::int64_t Version = 0;
  Object Full;
};
inline constexpr auto JsonFields(const Plan*) {
  return json::Fields(json::Member("version", &Plan::Version), json::Member("full", &Plan::Full));
}

TEST(Strict, ReadsExactlyOneValueOfKnownMembers) {
  const struct {
    std::string data;
    std::string want;
  } cases[] = {
      {R"({"version":1,"full":{"digest":"d","size":2}})", "(no error)"},
      {" {\"version\":1}\n\t ", "(no error)"},
      {R"({"version":1}{"version":2})", "trailing preload metadata"},
      {R"({"version":1} 2)", "trailing preload metadata"},
      {R"({"version":1} x)", "trailing preload metadata"},
  };
  // Whitespace around the single value is accepted; any further value or character fails as
  // trailing metadata.
  for (const auto& c : cases) {
    Plan p;
    EXPECT_EQ(ErrorOf([&] { strict(c.data, p); }), c.want) << c.data;
  }
  Plan p;
  strict(R"({"version":1,"full":{"digest":"d","size":2}})", p);
  EXPECT_EQ(p.Version, 1);
  EXPECT_EQ(p.Full.Digest, "d");
  EXPECT_EQ(p.Full.Size, 2);

  // The decoder's own refusals pass through as they are.
  for (const std::string& data : std::vector<std::string>{
           R"({"version":1,"extra":0})", R"({"full":{"size":1,"x":2}})", "", "{"}) {
    std::string wantText;
    try {
      Plan q;
      // The plain strict decoder's own message for the same input.
      json::DecodeStrict(data, q);
    } catch (const std::exception& e) {
      wantText = e.what();
    }
    // Each input must really be refused, or the comparison below would pass trivially.
    ASSERT_FALSE(wantText.empty()) << data;
    Plan q;
    EXPECT_EQ(ErrorOf([&] { strict(data, q); }), wantText) << data;
  }
  Plan q;
  EXPECT_THAT(ErrorOf([&] { strict(R"({"version":1,"extra":0})", q); }),
              ::testing::HasSubstr("unknown member"));
}

// A reader of a fixed text that gives at most step bytes per call.
class TextReader final : public Reader {
 public:
  TextReader(std::string text, std::size_t step) : text_(std::move(text)), step_(step) {}
  std::size_t Read(std::span<std::byte> buffer) override {
    // At most step bytes per call and 0 at the end, so a caller must loop to fill a chunk.
    const std::size_t n = std::min({buffer.size(), step_, text_.size() - pos_});
    std::memcpy(buffer.data(), text_.data() + pos_, n);
    pos_ += n;
    // Counted so a test can prove that no read happened.
    ++calls;
    return n;
  }
  int calls = 0;

 private:
  std::string text_;
  std::size_t step_;
  std::size_t pos_ = 0;
};

class StringWriter final : public Writer {
 public:
  void Write(std::span<const std::byte> data) override {
    text.append(reinterpret_cast<const char*>(data.data()), data.size());
    // Called after each write, so a test can cancel right after a chunk has landed.
    if (onWrite) onWrite();
  }
  std::string text;
  std::function<void()> onWrite;
};

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  // Each byte depends on its position, so a skipped, repeated or shifted byte shows in the
  // comparison.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 7 + i / 251);
  return s;
}

TEST(Copy, CopiesExactlyNBytes) {
  const std::string source = pattern(3 * kMiB + 5);
  const struct {
    std::uint64_t n;
    std::size_t step;
  } cases[] = {{0, 1},
               {1, 1},
               {kMiB, 4096},
               {kMiB + 1, 7777},
               {3 * kMiB + 5, kMiB},
               {2 * kMiB + 3, 3 * kMiB}};
  // A step smaller than a chunk forces several reads per chunk; with n = 2 MiB + 3 and a 3 MiB
  // step, the output must still stop at n though the source holds more.
  for (const auto& c : cases) {
    TextReader reader(source, c.step);
    StringWriter writer;
    Copy(Context::Background(), writer, reader, c.n);
    EXPECT_EQ(writer.text, source.substr(0, c.n)) << c.n;
    if (c.n == 0) {
      // Zero bytes need no read at all.
      EXPECT_EQ(reader.calls, 0);
    }
  }
}

TEST(Copy, ShortSourceFails) {
  const struct {
    std::size_t have;
    std::uint64_t n;
    std::string want;
  } cases[] = {
      {0, 1, "EOF"},
      {10, 11, "unexpected EOF"},
      {kMiB, kMiB + 1, "EOF"},
      {kMiB + 1, 2 * kMiB, "unexpected EOF"},
  };
  // Errors are judged per chunk: 0 of 1 gives "EOF"; 10 of 11 gives "unexpected EOF"; with 1 MiB
  // of 1 MiB + 1 the first chunk is whole and the second gets nothing, so "EOF"; with 1 MiB + 1 of
  // 2 MiB the second chunk is partial, so "unexpected EOF".
  for (const auto& c : cases) {
    TextReader reader(pattern(c.have), 1000);
    StringWriter writer;
    EXPECT_EQ(ErrorOf([&] { Copy(Context::Background(), writer, reader, c.n); }), c.want) << c.have;
  }
}

TEST(Copy, LooksAtTheContextBeforeEveryChunk) {
  const Context before = Context::WithCancel(Context::Background());
  before.Cancel();
  TextReader untouched(pattern(10), 10);
  StringWriter nothing;
  EXPECT_EQ(ErrorOf([&] { Copy(before, nothing, untouched, 10); }), "context canceled");
  // Already cancelled: the reader is never called.
  EXPECT_EQ(untouched.calls, 0);

  // Cancelled while the first chunk is written: the second chunk is never read.
  const Context during = Context::WithCancel(Context::Background());
  TextReader reader(pattern(3 * kMiB), kMiB);
  StringWriter writer;
  writer.onWrite = [&] { during.Cancel(); };
  EXPECT_EQ(ErrorOf([&] { Copy(during, writer, reader, 3 * kMiB); }), "context canceled");
  // Only the first 1 MiB chunk reaches the writer; the cancel is seen before the second is read.
  EXPECT_EQ(writer.text.size(), static_cast<std::size_t>(kMiB));
}

TEST(Copy, WriteErrorsPassThrough) {
  class Refusing final : public Writer {
   public:
    void Write(std::span<const std::byte>) override { throw Error("write x: no space left"); }
  } refusing;
  TextReader reader(pattern(10), 10);
  // The writer's exception reaches the caller with its text unchanged.
  EXPECT_EQ(ErrorOf([&] { Copy(Context::Background(), refusing, reader, 10); }),
            "write x: no space left");
}

TEST(Hash, DigestsExactlyNBytes) {
  const std::string source = pattern(2 * kMiB + 9);
  // Zero bytes hash to the SHA-256 of the empty text; 2 MiB + 8 leaves the last byte of the source
  // unread.
  for (std::uint64_t n : {std::uint64_t{0}, std::uint64_t{5}, std::uint64_t(2 * kMiB + 8)}) {
    TextReader reader(source, 65536);
    EXPECT_EQ(Hash(Context::Background(), reader, n), crypto::Sha256Hex(source.substr(0, n)));
  }
  TextReader reader(source, 65536);
  // The third chunk gets 9 of its 10 bytes, so the error is "unexpected EOF".
  EXPECT_EQ(ErrorOf([&] { Hash(Context::Background(), reader, source.size() + 1); }),
            "unexpected EOF");
}

TEST(Hash, FileRangesThroughFileReaderAndWriter) {
  TempDir dir;
  const std::string path = dir.File("image");
  const std::string body = pattern(kMiB + 77);
  {
    platform::File f = privatefile::Create(path);
    // 1000 bytes at the start, then the body at offset 4096; the bytes between are never written.
    f.Write(std::string(1000, 'x'));
    FileWriter writer(f, 4096);
    TextReader reader(body, 9999);
    Copy(Context::Background(), writer, reader, body.size());
    f.Close();
  }
  platform::File f = platform::OpenRead(path);
  // Hashing from offset 4096 must give the body alone.
  FileReader ranged(f, 4096);
  EXPECT_EQ(Hash(Context::Background(), ranged, body.size()), crypto::Sha256Hex(body));
  platform::File again = platform::OpenRead(path);
  // Without an offset the reader starts at the freshly opened file's position 0, so it sees the
  // 1000 'x' bytes.
  FileReader whole(again);
  EXPECT_EQ(Hash(Context::Background(), whole, 1000), crypto::Sha256Hex(std::string(1000, 'x')));
}

// The bytes a bundle of these objects must hold, put together by hand.
std::string expectedBundle(const std::string& indexJSON, const std::vector<std::string>& bodies) {
  std::string out = "MOLVAPP1";
  // The index length follows the 8-byte magic as 8 bytes, least significant first.
  std::uint64_t x = indexJSON.size();
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((x >> (8 * i)) & 0xff));
  out += indexJSON;
  for (const auto& b : bodies) out += b;
  // The outer % 512 gives no padding when the length is already a multiple of 512; a 1000-byte
  // total gets 24 zero bytes.
  out.append((512 - out.size() % 512) % 512, '\0');
  return out;
}

TEST_F(BundleTest, WritesTheObjectsSortedBehindTheIndex) {
  const std::vector<std::string> bodies = {"config", "layer bytes", "manifest"};
  std::vector<Object> objects;
  for (const auto& b : bodies) objects.push_back(cacheObject(b));
  std::vector<std::size_t> order = {0, 1, 2};
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return objects[a].Digest < objects[b].Digest;
  });
  // Objects are handed over out of digest order; Write must sort both the index list and the
  // bodies.
  Index i = index({objects[order[2]], objects[order[0]], objects[order[1]]}, "raspberry-pi-5");

  const Descriptor d = write(i);

  // The expected index, member by member in JsonFields order, board first because it is not empty.
  std::string wantIndex =
      "{\"board\":\"raspberry-pi-5\",\"schemaVersion\":1,\"release\":{\"id\":\"" + i.Release.ID +
      "\",\"payload\":\"" + i.Release.Payload + "\",\"signature\":\"" + i.Release.Signature +
      "\"},\"objects\":[";
  std::vector<std::string> sortedBodies;
  for (std::size_t k = 0; k < 3; ++k) {
    const Object& o = objects[order[k]];
    wantIndex += (k ? ",{\"digest\":\"" : "{\"digest\":\"") + o.Digest +
                 "\",\"size\":" + std::to_string(o.Size) + "}";
    sortedBodies.push_back(bodies[order[k]]);
  }
  wantIndex += "]}";
  const std::string want = expectedBundle(wantIndex, sortedBodies);
  const std::string got = molv::testing::ReadFile(out_);
  EXPECT_EQ(got, want);

  EXPECT_EQ(d.SchemaVersion, 1);
  EXPECT_EQ(d.Format, "sd-application-tail-v1");
  // The placeholder offset of 1 MiB.
  EXPECT_EQ(d.OffsetBytes, kMiB);
  EXPECT_EQ(d.Bytes, static_cast<std::int64_t>(want.size()));
  EXPECT_EQ(d.SHA256, crypto::Sha256Hex(want));
  EXPECT_EQ(d.ReleaseID, i.Release.ID);
  // The bundle itself must pass the private-file check.
  EXPECT_EQ(ErrorOf([&] { privatefile::CheckFile(out_); }), "(no error)");
}

TEST_F(BundleTest, PadsToTheNextSector) {
  const Object a = cacheObject("first object");
  const Object b = cacheObject("second object");
  // The third object's size keeps three digits, so the index length does not depend on it.
  Index probe = index({a, b, {nthDigest(0), 100}});
  // 16 counts the magic and the length field.
  const std::size_t fixed = 16 + json::Encode(probe).size() + a.Size + b.Size;
  // The smallest third size from 100 up that makes the total a multiple of 512; e.g. if fixed +
  // 100 leaves 412 over, 100 more bytes are needed and aligned is 200. Both aligned and aligned +
  // 1 stay within 100 to 612, three digits.
  const std::size_t aligned = 100 + (512 - (fixed + 100) % 512) % 512;
  for (const std::size_t third : {aligned, aligned + 1}) {
    SCOPED_TRACE(third);
    files_.clear();
    // Each round starts with an empty directory, so the previous bundle is not an existing output
    // that Write would refuse.
    std::filesystem::remove_all(dir_.Path());
    std::filesystem::create_directory(dir_.Path());
    std::vector<Object> objects = {cacheObject("first object"),
                                   cacheObject("second object"),
                                   cacheObject(std::string(third, 'z'))};
    const Descriptor d = write(index(objects));
    const std::size_t raw = fixed + third;
    // One byte past a sector boundary needs 511 zero bytes to reach the next one.
    const std::size_t padding = third == aligned ? 0 : 511;
    EXPECT_EQ(raw % 512, third == aligned ? 0u : 1u);
    EXPECT_EQ(d.Bytes, static_cast<std::int64_t>(raw + padding));
    const std::string got = molv::testing::ReadFile(out_);
    ASSERT_EQ(got.size(), raw + padding);
    EXPECT_EQ(got.substr(raw), std::string(padding, '\0'));
    EXPECT_EQ(got.substr(raw - third, third), std::string(third, 'z'));
    EXPECT_EQ(d.SHA256, crypto::Sha256Hex(got));
  }
}

TEST_F(BundleTest, ObjectCountBoundsOfWrite) {
  std::vector<Object> objects;
  for (int k = 0; k < 4097; ++k) objects.push_back(cacheObject("object " + std::to_string(k)));
  std::vector<Object> most(objects.begin(), objects.begin() + 4096);
  const Descriptor d = write(index(most));
  const std::string got = molv::testing::ReadFile(out_);
  EXPECT_EQ(d.SHA256, crypto::Sha256Hex(got));
  EXPECT_EQ(d.Bytes, static_cast<std::int64_t>(got.size()));
  // Removed because Write refuses an existing output.
  std::filesystem::remove(out_);

  EXPECT_EQ(ErrorOf([&] { write(index(objects)); }), "invalid preload object count");
  EXPECT_FALSE(std::filesystem::exists(out_));
  EXPECT_EQ(ErrorOf([&] {
              write(index({objects[0], objects[1]}));
            }),
            "invalid preload object count");
  EXPECT_EQ(ErrorOf([&] {
              // A repeated digest fails as an invalid object, although it brings the count to
              // three.
              write(index({objects[0], objects[1], objects[1]}));
            }),
            "invalid preload object");
  EXPECT_FALSE(std::filesystem::exists(out_));
  // Unsorted input is accepted; Write sorts before it validates.
  write(index({objects[2], objects[0], objects[1]}));
  EXPECT_TRUE(std::filesystem::exists(out_));
}

TEST_F(BundleTest, IndexOfOneMiBAtMost) {
  std::vector<Object> objects = {cacheObject("a"), cacheObject("b"), cacheObject("c")};
  // A version-6 manifest runs unchanged on any board, so the board name alone sets the length.
  const std::size_t base = json::Encode(index(objects, "b")).size();
  // One more letter than base's board makes the index exactly kMaxIndexBytes.
  const std::string longest(kMaxIndexBytes - base + 1, 'b');
  ASSERT_EQ(json::Encode(index(objects, longest)).size(), kMaxIndexBytes);
  const Descriptor d = write(index(objects, longest));
  EXPECT_EQ(d.Bytes % 512, 0);
  // Bytes 8 to 15 hold the length 1048576, which is 0x100000, least significant byte first.
  EXPECT_EQ(molv::testing::ReadFile(out_).substr(8, 8),
            std::string("\x00\x00\x10\x00\x00\x00\x00\x00", 8));
  std::filesystem::remove(out_);

  // One byte over the bound is refused before any file remains.
  EXPECT_EQ(ErrorOf([&] { write(index(objects, longest + "b")); }), "preload index exceeds bounds");
  EXPECT_FALSE(std::filesystem::exists(out_));
}

TEST_F(BundleTest, SourceFailuresLeaveNoBundle) {
  const Object a = cacheObject("alpha");
  const Object b = cacheObject("bravo");
  // The loop below rebuilds the same contents, and so the same digests and paths, so pathA still
  // names the "alpha" file.
  const std::string pathA = files_[a.Digest];
  struct Case {
    const char* name;
    std::function<void()> change;
    // Empty: the refusal of the private-file check of pathA, passed on as it is.
    std::string want;
  };
  std::vector<Case> cases = {
      {"no file for a digest", [&] { files_.erase(a.Digest); }, ""},
      {"file gone", [&] { std::filesystem::remove(pathA); }, ""},
      {"longer file",
       [&] {
         std::filesystem::remove(pathA);
         // One byte longer than listed: refused on size before the digest.
         putPrivate(pathA, "alpha!");
       },
       "preload source size differs"},
      {"altered content of the same size",
       [&] {
         std::filesystem::remove(pathA);
         // Same length, different bytes: only the digest catches it.
         putPrivate(pathA, "alphA");
       },
       "preload source digest differs"},
  };
#ifndef _WIN32
  // Readable by the group, so the private-file check refuses it.
  cases.push_back({"shared file", [&] { ::chmod(pathA.c_str(), 0640); }, ""});
  cases.push_back({"link to a private file",
                   [&] {
                     std::filesystem::remove(pathA);
                     // Even a link to a valid private file is refused.
                     std::filesystem::create_symlink(files_[b.Digest], pathA);
                   },
                   ""});
#endif
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    files_.clear();
    std::filesystem::remove_all(dir_.Path());
    std::filesystem::create_directory(dir_.Path());
    Index i = index({cacheObject("alpha"), cacheObject("bravo"), cacheObject("charlie")});
    cs.change();
    std::string want = cs.want;
    if (want.empty()) {
      // With the digest unlisted, the expected error is the check's refusal of an empty path.
      const std::string checked = files_.contains(a.Digest) ? pathA : "";
      want = ErrorOf([&] { privatefile::CheckFile(checked); });
      ASSERT_NE(want, "(no error)");
    }
    EXPECT_EQ(ErrorOf([&] { write(i); }), want);
    EXPECT_FALSE(std::filesystem::exists(out_));
  }
}

#ifndef _WIN32
// A FIFO put in place of a checked cache file before it is opened is not waited on for a writer.
TEST_F(BundleTest, AFifoPutInPlaceOfASourceIsNotWaitedOn) {
  const Object a = cacheObject("alpha");
  const std::string path = files_[a.Digest];
  const platform::testing::FifoAtOpen fifo(path, 1);
  const platform::testing::WaitLimit limit;
  const Index i = index({a, cacheObject("bravo"), cacheObject("charlie")});
  // The error names the open, so the FIFO was refused there instead of being read.
  EXPECT_EQ(ErrorOf([&] { write(i); }), "open " + path + ": not a regular file");
  // Confirms the swap took place, so the refusal above came from the replaced file.
  EXPECT_TRUE(fifo.Swapped());
  EXPECT_FALSE(std::filesystem::exists(out_));
}
#endif

TEST_F(BundleTest, LaterObjectFailureLeavesNoBundle) {
  std::vector<Object> objects = {cacheObject("one"), cacheObject("two"), cacheObject("three")};
  // Sorted so objects[2] is streamed last, after the others are already written.
  std::sort(objects.begin(), objects.end(), [](const Object& x, const Object& y) {
    return x.Digest < y.Digest;
  });
  const std::string last = files_[objects[2].Digest];
  std::filesystem::remove(last);
  // Same size, different bytes: the failure comes late, yet the partial bundle is removed.
  putPrivate(last, std::string(objects[2].Size, '#'));
  EXPECT_EQ(ErrorOf([&] { write(index(objects)); }), "preload source digest differs");
  EXPECT_FALSE(std::filesystem::exists(out_));
}

TEST_F(BundleTest, ExistingOutputIsRefusedAndKept) {
  Index i = index({cacheObject("a"), cacheObject("b"), cacheObject("c")});
  putPrivate(out_, "already here");
  // The expected text is privatefile::Create's own refusal of the existing file.
  const std::string want = ErrorOf([&] { privatefile::Create(out_); });
  EXPECT_THAT(want, ::testing::HasSubstr("exists"));
  EXPECT_EQ(ErrorOf([&] { write(i); }), want);
  // The existing file keeps its content.
  EXPECT_EQ(molv::testing::ReadFile(out_), "already here");

#ifndef _WIN32
  // A link in the way is neither followed nor removed.
  std::filesystem::remove(out_);
  const std::string target = dir_.File("target");
  putPrivate(target, "target");
  std::filesystem::create_symlink(target, out_);
  // The link counts as an existing output: the target is not written and the link stays.
  EXPECT_THAT(ErrorOf([&] { write(i); }), ::testing::HasSubstr("exists"));
  EXPECT_TRUE(std::filesystem::is_symlink(out_));
  EXPECT_EQ(molv::testing::ReadFile(target), "target");
#endif
}

TEST_F(BundleTest, CancelledContextLeavesNoBundle) {
  Index small = index({cacheObject("a"), cacheObject("b"), cacheObject("c")});
  const Context cancelled = Context::WithCancel(Context::Background());
  cancelled.Cancel();
  // Cancelled before the start: no file is left.
  EXPECT_EQ(ErrorOf([&] { Write(cancelled, out_, files_, key_.Public(), small); }),
            "context canceled");
  EXPECT_FALSE(std::filesystem::exists(out_));

  // Cancelled from outside once the copy is under way: a large sparse object gives the time.
  const std::string big = dir_.File("big");
  {
    platform::File f = privatefile::Create(big);
    // A 4 GiB file made by truncation; streaming and hashing it takes long enough for the watcher
    // to act.
    f.Truncate(static_cast<std::uint64_t>(4 * kGiB));
    f.Close();
  }
  const Object large{"sha256:" + std::string(64, 'f'), 4 * kGiB};
  files_[large.Digest] = big;
  const Context ctx = Context::WithCancel(Context::Background());
  // Lets the watcher stop if Write returns before the output grows past 4 MiB.
  std::atomic<bool> stop = false;
  std::thread watcher([&] {
    while (!stop) {
      std::error_code ec;
      // Cancels only once more than 4 MiB is on disk, so the cancel lands during the copy of the
      // large object.
      if (std::filesystem::file_size(out_, ec) > static_cast<std::uintmax_t>(4 * kMiB)) {
        ctx.Cancel();
        return;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  const std::string err = ErrorOf([&] {
    Write(ctx,
          out_,
          files_,
          key_.Public(),
          index({small.Objects[0], small.Objects[1], small.Objects[2], large}));
  });
  stop = true;
  watcher.join();
  EXPECT_EQ(err, "context canceled");
  EXPECT_FALSE(std::filesystem::exists(out_));
}

#ifndef _WIN32
// Restores the file-size limit and the disposition of SIGXFSZ.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &old_);
    // With SIGXFSZ ignored, a write beyond the limit fails with "file too large" instead of ending
    // the process.
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = old_;
    // Only the soft limit changes; the hard limit stays as it was.
    limit.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    // Restores the limit before the handler, so the signal stays ignored while the old limit is
    // back in force.
    setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit old_{};
  void (*old_handler_)(int) = nullptr;
};

TEST_F(BundleTest, WriteFailureLeavesNoBundle) {
  const std::string big(3 * kMiB, 'w');
  Index i = index({cacheObject("a"), cacheObject("b"), cacheObject(big)});
  std::string err;
  {
    // A 3 MiB object cannot fit under the 2 MiB limit; the limit ends with the block, before the
    // checks.
    FileSizeLimit limit(2 * kMiB);
    err = ErrorOf([&] { write(i); });
  }
  // The error names the output path.
  EXPECT_EQ(err, "write " + out_ + ": file too large");
  EXPECT_FALSE(std::filesystem::exists(out_));
}
#endif

}  // namespace
}  // namespace molv::provisionapp
