/*
 * Writes and checks GPT partition tables as byte images. BuildGPT packs a layout into one entry
 * array and computes its CRC. It places the array with a primary header behind an MBR sector, and
 * again ahead of a backup header; both headers carry the same disk GUID and array CRC. CheckGPT
 * reads an image the other way round. It checks the primary header and array first, including the
 * entries and the one configuration partition, then requires the backup to repeat the primary's
 * array and bounds.
 */
#include "provisionmedia/gpt.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "core/error.h"
#include "provisionmedia/internal/little_endian.h"
#include "provisionmedia/xz_check.h"

namespace molv::provisionmedia {
namespace {

using internal::get32;
using internal::get64;
using internal::put16;
using internal::put32;
using internal::put64;
// 128 entries of 128 bytes make a 16384-byte array, 32 sectors. With the MBR and header ahead of
// it, the first usable LBA is 34, and 33 sectors are reserved at the disk's end.
constexpr std::size_t kEntries = 128;
constexpr std::size_t kEntryBytes = 128;
constexpr std::size_t kArrayBytes = kEntries * kEntryBytes;
constexpr std::size_t kHeaderFields = 92;
constexpr std::uint32_t kRevision = 0x00010000;
constexpr std::uint64_t kFirstUsable = 34;
constexpr std::size_t kMaxNameUnits = 36;

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Fits the protective record's 32-bit sector count. For example, 36864 sectors give 36863, while
// 2^32 or more sectors give 0xFFFFFFFF.
std::uint32_t capped32(std::uint64_t v) {
  return v > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(v);
}

// One MBR partition record with the fixed CHS values every table here uses.
void mbrRecord(std::uint8_t* p, std::uint8_t type, std::uint32_t firstLBA, std::uint32_t sectors) {
  p[0] = 0x00;
  p[1] = 0x00;
  p[2] = 0x02;
  p[3] = 0x00;
  p[4] = type;
  p[5] = p[6] = p[7] = 0xFF;
  put32(p + 8, firstLBA);
  put32(p + 12, sectors);
}

// Expects zeroed memory. The CRC at offset 16 is written last, so it is computed while that field
// is still zero. The primary sits at LBA 1 with its array at LBA 2. The backup sits on the last
// LBA with its array 32 sectors before it, and each header points at the other.
void header(std::uint8_t* h, const Guid& disk, std::uint64_t sectors, bool primary,
            std::uint32_t arrayCRC) {
  std::memcpy(h, "EFI PART", 8);
  put32(h + 8, kRevision);
  put32(h + 12, kHeaderFields);
  put64(h + 24, primary ? 1 : sectors - 1);
  put64(h + 32, primary ? sectors - 1 : 1);
  put64(h + 40, kFirstUsable);
  put64(h + 48, sectors - 34);
  std::memcpy(h + 56, disk.data(), disk.size());
  put64(h + 72, primary ? 2 : sectors - 33);
  put32(h + 80, kEntries);
  put32(h + 84, kEntryBytes);
  put32(h + 88, arrayCRC);
  put32(h + 16, crc32(h, kHeaderFields));
}

[[noreturn]] void fail(const char* text) { throw Error(text); }

struct span {
  std::uint64_t start;
  std::uint64_t end;
};

// The checks of one header; the entry array's CRC comes next, read separately.
void checkHeader(const std::vector<std::uint8_t>& h, std::uint64_t lba, std::uint64_t sectors,
                 bool primary) {
  // The header CRC is defined with its own field zeroed, so it is checked over a copy.
  std::array<std::uint8_t, kHeaderFields> copy{};
  std::memcpy(copy.data(), h.data(), kHeaderFields);
  put32(copy.data() + 16, 0);
  // Usable bounds need only lie within 34..sectors-34. Every other field must equal what header()
  // writes for this position.
  if (std::memcmp(h.data(), "EFI PART", 8) != 0 || get32(&h[8]) != kRevision ||
      get32(&h[12]) != kHeaderFields || crc32(copy.data(), copy.size()) != get32(&h[16]) ||
      get64(&h[24]) != lba || get64(&h[32]) != (primary ? sectors - 1 : 1) ||
      get64(&h[72]) != (primary ? 2 : sectors - 33) || get32(&h[80]) != kEntries ||
      get32(&h[84]) != kEntryBytes || get64(&h[40]) < kFirstUsable ||
      get64(&h[48]) > sectors - 34) {
    fail("configuration image GPT header differs");
  }
}

// A failed array read, such as an offset past the image end, becomes nullopt, which the caller
// reports as a checksum difference.
std::optional<std::vector<std::uint8_t>> readArray(ReaderAt& r, std::uint64_t offset) {
  try {
    return ReadExactly(r, offset, kArrayBytes);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

// Requires dashes at positions 8, 13, 18 and 23 and hex digits elsewhere. Two digits are packed
// per byte in text order.
Guid guid(std::string_view text) {
  Guid out{};
  bool ok = text.size() == 36;
  std::size_t n = 0;
  for (std::size_t i = 0; ok && i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash != (text[i] == '-')) {
      ok = false;
    } else if (!dash) {
      const int v = hexValue(text[i]);
      if (v < 0) {
        ok = false;
      } else {
        out[n / 2] = static_cast<std::uint8_t>(out[n / 2] << 4 | v);
        ++n;
      }
    }
  }
  if (!ok || std::all_of(out.begin(), out.end(), [](std::uint8_t b) { return b == 0; })) {
    throw Error("invalid configuration partition UUID");
  }
  // The first three groups become little-endian: e4b62554 turns into 54 25 b6 e4, and 1b32 into 32
  // 1b. The last two groups keep text order.
  std::reverse(out.begin(), out.begin() + 4);
  std::swap(out[4], out[5]);
  std::swap(out[6], out[7]);
  return out;
}

GPTAreas BuildGPT(const GPTLayout& layout, std::uint64_t diskBytes) {
  const std::uint64_t sectors = diskBytes / kSectorBytes;
  std::vector<std::uint8_t> entries(kArrayBytes);
  // Partitions past the 128th and name characters past the 36th are dropped. Ends are inclusive
  // LBAs: a start of 1 MiB with 16 MiB gives sectors 2048 to 34815.
  for (std::size_t i = 0; i < layout.Partitions.size() && i < kEntries; ++i) {
    const GPTPartition& p = layout.Partitions[i];
    std::uint8_t* e = &entries[i * kEntryBytes];
    const Guid type = guid(p.Type);
    const Guid unique = guid(p.UUID);
    std::memcpy(e, type.data(), type.size());
    std::memcpy(e + 16, unique.data(), unique.size());
    put64(e + 32, p.FirstByte / kSectorBytes);
    put64(e + 40, (p.FirstByte + p.Bytes) / kSectorBytes - 1);
    for (std::size_t c = 0; c < p.Name.size() && c < kMaxNameUnits; ++c) {
      put16(e + 56 + 2 * c, static_cast<std::uint8_t>(p.Name[c]));
    }
  }
  const std::uint32_t arrayCRC = crc32(entries.data(), entries.size());
  const Guid disk = guid(layout.DiskUUID);

  GPTAreas areas;
  areas.Primary.assign(kPrimaryAreaBytes, 0);
  std::uint8_t* mbr = areas.Primary.data();
  // Up to three hybrid records fill the first slots. With any hybrid record present, the
  // protective record goes to the fourth slot at 494; otherwise it goes to 446.
  for (std::size_t i = 0; i < layout.Hybrid.size() && i < 3; ++i) {
    const MBRRecord& rec = layout.Hybrid[i];
    mbrRecord(mbr + 446 + 16 * i,
              0x0C,
              static_cast<std::uint32_t>(rec.FirstByte / kSectorBytes),
              static_cast<std::uint32_t>(rec.Bytes / kSectorBytes));
  }
  const std::size_t protective = layout.Hybrid.empty() ? 446 : 494;
  mbrRecord(mbr + protective, 0xEE, 1, capped32(sectors - 1));
  mbr[510] = 0x55;
  mbr[511] = 0xAA;
  header(mbr + 512, disk, sectors, true, arrayCRC);
  std::memcpy(mbr + 1024, entries.data(), entries.size());

  // Written at diskBytes - 16896, the header lands on the last sector and the array on sectors -
  // 33.
  areas.Backup.assign(kBackupAreaBytes, 0);
  std::memcpy(areas.Backup.data(), entries.data(), entries.size());
  header(areas.Backup.data() + kArrayBytes, disk, sectors, false, arrayCRC);
  return areas;
}

void CheckGPT(ReaderAt& r, const Descriptor& d) {
  // Descriptor and GUID errors come before any image read.
  d.Validate();
  const Guid config = guid(d.PartitionUUID);
  const Guid basicData = guid(kBasicDataType);
  const std::uint64_t sectors = static_cast<std::uint64_t>(d.ImageBytes) / kSectorBytes;

  std::vector<std::uint8_t> primaryBounds;
  std::vector<std::uint8_t> primaryArray;
  // The backup pass only compares with the primary and then stops, so entries are judged on the
  // primary alone.
  for (const bool primary : {true, false}) {
    const std::uint64_t lba = primary ? 1 : sectors - 1;
    const std::vector<std::uint8_t> h = ReadExactly(r, lba * kSectorBytes, kSectorBytes);
    checkHeader(h, lba, sectors, primary);
    const auto array = readArray(r, get64(&h[72]) * kSectorBytes);
    if (!array || crc32(array->data(), array->size()) != get32(&h[88])) {
      fail("configuration image GPT table checksum differs");
    }
    // Bytes 40 to 71 hold the usable bounds and the disk GUID.
    const std::vector<std::uint8_t> bounds(h.begin() + 40, h.begin() + 72);
    if (!primary) {
      if (*array != primaryArray || bounds != primaryBounds) {
        fail("configuration image backup GPT differs");
      }
      break;
    }
    const std::uint64_t firstUsable = get64(&h[40]);
    const std::uint64_t lastUsable = get64(&h[48]);
    std::vector<span> used;
    int found = 0;
    for (std::size_t i = 0; i < kEntries; ++i) {
      const std::uint8_t* e = array->data() + i * kEntryBytes;
      // Only a nonzero type GUID marks an entry as used; the LBAs of unused entries are never
      // looked at.
      if (std::all_of(e, e + 16, [](std::uint8_t b) { return b == 0; })) continue;
      const span s{get64(e + 32), get64(e + 40)};
      if (s.start < firstUsable || s.end < s.start || s.end > lastUsable) {
        fail("configuration image partition exceeds GPT bounds");
      }
      for (const span& other : used) {
        // Ends are inclusive, so ending on another partition's first sector counts as overlap.
        if (s.start <= other.end && other.start <= s.end)
          fail("configuration image partitions overlap");
      }
      used.push_back(s);
      // A match by unique GUID must also be basic data at the descriptor's offset and size. A
      // second match elsewhere therefore fails here before the count is checked.
      if (std::memcmp(e + 16, config.data(), config.size()) == 0) {
        if (std::memcmp(e, basicData.data(), basicData.size()) != 0 ||
            s.start * kSectorBytes != static_cast<std::uint64_t>(d.OffsetBytes) ||
            (s.end - s.start + 1) * kSectorBytes != static_cast<std::uint64_t>(d.Bytes)) {
          fail("configuration partition differs from the signed layout");
        }
        ++found;
      }
    }
    if (found != 1) fail("configuration partition absent or ambiguous");
    primaryBounds = bounds;
    primaryArray = *array;
  }
}

}  // namespace molv::provisionmedia
