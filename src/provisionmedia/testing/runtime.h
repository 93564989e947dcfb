#pragma once

// Full-size runtime base images for the tests, compressed without running a compressor over the
// zeros: identical all-zero blocks are encoded once and repeated, so a 10 GiB base takes the time
// of hashing it. The artifacts' plans are materialised on sparse card files for outside tools.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "provisionmedia/descriptor.h"
#include "provisionmedia/direct.h"
#include "provisionmedia/gpt.h"
#include "provisionmedia/sd.h"
#include "provisionmedia/write_plan.h"

namespace molv::provisionmedia::internal {

// Bytes placed at an offset of an otherwise zero image.
struct Region {
  std::uint64_t Offset = 0;
  std::vector<std::uint8_t> Bytes;
};

// Writes the image of imageBytes made of regions, as one xz stream of blocks that record both
// sizes, to path; returns the image's lower-case hexadecimal SHA-256. Each 4 MiB stretch with
// data is a block; the zeros between are blocks of up to 32 MiB, each length compressed once.
std::string WriteXZImage(const std::string& path, std::uint64_t imageBytes,
                         const std::vector<Region>& regions);

// Writes the same image uncompressed as a new sparse file: only the regions are written.
void WriteSparseImage(const std::string& path, std::uint64_t imageBytes,
                      const std::vector<Region>& regions);

// The runtime base of the SD layout with dataBytes of pseudo-random data in 4 MiB runs spread
// over its roots, and the descriptor that signs it (factoryReleaseId as its envelope names).
std::vector<Region> SDBenchRegions(std::uint64_t dataBytes, const std::string& factoryReleaseId);

// The pseudo-random data of SDBenchRegions alone: dataBytes in 4 MiB runs spread over the roots.
std::vector<Region> SDBenchRuns(std::uint64_t dataBytes);

// Adds dataBytes of pseudo-random data to regions in 4 MiB runs spread evenly over [from, to),
// each run starting on a multiple of 4 MiB; a span too short for one run gets one run at from.
void AddDataRuns(std::vector<Region>& regions, std::uint64_t dataBytes, std::uint64_t from,
                 std::uint64_t to);

// A factory envelope with the given magic and payload; the digest is the payload's.
std::vector<std::uint8_t> Envelope(std::string_view magic, std::string_view payload);

// What a runtime base holds: its tables, the inert volume, the envelope, some data.
std::vector<Region> BaseRegions(const GPTAreas& tables, std::uint64_t imageBytes,
                                std::uint64_t configOffset, std::uint64_t metadataOffset,
                                std::vector<std::uint8_t> envelope, std::uint64_t dataOffset);

// A signed descriptor of a base.
Descriptor BaseDescriptor(std::int64_t imageBytes, const std::string& sha256,
                          std::int64_t configOffset, const std::string& configUUID,
                          const std::string& factoryReleaseId);

// The factory release that the standard full-size bases name, and the payload of their envelope.
inline const std::string kTestFactory = std::string(32, 'f') + std::string(32, '0');
std::string BasePayload(const std::string& factoryReleaseId);

// What a full-size runtime base holds: the bytes of BaseRegions at these offsets, and the
// descriptor that signs them.
struct BaseShape {
  std::int64_t ImageBytes = 0;
  std::int64_t ConfigOffset = 0;
  std::int64_t MetadataOffset = 0;
  std::int64_t DataOffset = 0;
  std::string ConfigUUID;
  std::string DiskUUID;  // the one Tables name, for variants that rebuild them
  GPTAreas Tables;
  std::vector<std::uint8_t> Envelope;
  std::string FactoryReleaseId;
};

// The bases of the three runtime layouts as their factories publish them, naming kTestFactory.
BaseShape SDBaseShape();
BaseShape PiBaseShape(const std::string& board, const std::string& medium);
BaseShape DirectBaseShape();

// A compressed base and its signed descriptor.
struct Base {
  std::string Path;  // the .img.xz
  Descriptor Signed;
};

// The base of shape, built once per test run for every test process: kept in one folder of the
// shared test folder (MOLV_TEST_CACHE, else one under the system's temporary folder), named by a
// digest of every field of shape. Changing what BaseRegions or WriteXZImage write needs a new
// folder version, since the names cannot see it.
const Base& CachedBase(const BaseShape& shape);

// A file that the test processes of every build share: made once by make(path), which returns a
// text to keep with it, in the shared test folder (MOLV_TEST_CACHE, else one under the system's
// temporary folder), named by name and key, under the entry's lock; made again when its size or
// time changed. For a file that depends on nothing built here (what an outside tool writes of
// fixed inputs), so key must name all it depends on, the tool's version too. A user that changes
// the file must take a copy. POSIX only.
struct SharedFile {
  std::string Path;
  std::string Value;
};
SharedFile SharedAcrossBuilds(const std::string& name, const std::string& key,
                              const std::function<std::string(const std::string& path)>& make);

// The bytes of the base of shape, as regions of an otherwise zero image (what CachedBase
// compresses).
std::vector<Region> ShapeRegions(const BaseShape& shape);

// What Prepare makes of the base of shape with config, as regions: the base's, with the volume
// personalised. Prepare changes nothing but that volume.
std::vector<Region> PreparedRegions(const BaseShape& shape, std::span<const std::uint8_t> config);

// What a runtime builder makes of the base of shape with config for an image of imageBytes: what
// Prepare makes of it, then the preload from where the base's backup tables were (when there is
// one), then the target's tables at both ends.
std::vector<Region> BuiltRegions(const BaseShape& shape, std::span<const std::uint8_t> config,
                                 const GPTAreas& target, std::int64_t imageBytes,
                                 std::vector<std::uint8_t> preload = {});

// Where the file at path differs from the image of imageBytes that regions make (written in
// their order over zeros): empty when it holds exactly that image, else the first offset that
// differs or the length. Only the regions and what the file system keeps as data are read: a
// hole is the zeros it stands for.
std::string ContentDifference(const std::string& path, std::uint64_t imageBytes,
                              const std::vector<Region>& regions);

// Gives a shared file a name of its own at path, for a test that writes beside it: a hard link,
// or a sparse copy where no link can be made.
void LinkShared(const std::string& shared, const std::string& path);

// Copies the ranges of an artifact onto a new sparse card file of exactly diskBytes, leaving
// holes where the artifact has them or holds zeros.
void Materialise(const std::string& artifact, const std::vector<WriteRange>& ranges,
                 std::int64_t diskBytes, const std::string& card);

// Copies n bytes at offset of path into a new file.
void Extract(const std::string& path, std::uint64_t offset, std::uint64_t n, const std::string& to);

// What an outside tool said (standard output and error together) and whether it exited with 0.
struct ToolRun {
  bool Ok = false;
  std::string Output;
};

// Runs command through the shell.
ToolRun RunTool(const std::string& command);

}  // namespace molv::provisionmedia::internal
