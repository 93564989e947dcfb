/*
 * Checks external NVMe identities on macOS and carries a direct write as far as the checks go
 * before refusing it. flashDirectNVMeMedia validates the media record and requires a direct or Pi
 * plan receipt whose disk size equals the drive's. It then proves the opened image is the file at
 * the path and checks its size, digest and layout through that handle. Once every check passes it
 * throws kNotQualified, and listing and inspection throw at once.
 */
#include "media/nvme.h"

#include <algorithm>

#include "core/ascii.h"
#include "core/error.h"
#include "media/burn.h"
#include "platform/file.h"
#include "platform/link.h"
#include "privatefile/file.h"
#include "provision/profile.h"
#include "provision/receipt.h"
#include "provisionmedia/direct.h"
#include "provisionmedia/pi.h"
#include "provisionmedia/reader.h"

namespace molv::media {

namespace {

// 11811160064 is 11 × 2^30 bytes.
constexpr std::int64_t kMinNVMeBytes = 11811160064;
constexpr std::int64_t kMaxNVMeBytes = std::int64_t{16} << 40;
constexpr std::size_t kMaxNVMeText = 2048;
constexpr char kNotQualified[] = "native direct NVMe writer is not qualified on this host";

// ^/dev/disk[1-9][0-9]*$
bool macDisk(std::string_view device) {
  if (!device.starts_with("/dev/disk")) return false;
  const std::string_view n = device.substr(9);
  // The n[0] test runs only after the empty check, and it rules out disk0 and leading zeros.
  return !n.empty() && n[0] != '0' && std::all_of(n.begin(), n.end(), ascii::IsDigit);
}

bool plainText(std::string_view text) {
  return text.size() <= kMaxNVMeText &&
         text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

}  // namespace

void ProvisionNVMeMedia::Validate() const {
  if (SchemaVersion != 1 || Platform != "darwin" || !macDisk(Device) || Bytes < kMinNVMeBytes ||
      Bytes > kMaxNVMeBytes || Bytes % 512 != 0 || Serial.empty() || Product.empty() ||
      TreePath.empty() || Generation.empty() ||
      (Transport != "USB" && Transport != "Thunderbolt")) {
    throw Error("expected an exact supported external NVMe/enclosure identity");
  }
  for (const std::string* text : {&Serial, &Product, &TreePath, &Generation}) {
    if (!plainText(*text)) throw Error("invalid external NVMe identity");
  }
}

std::vector<ProvisionNVMeMedia> listDirectNVMeMedia(const Context&) {
  throw Error(
      "direct NVMe media admission awaits the portable writer integration; save a capacity-bound "
      ".molv plan");
}

ProvisionNVMeMedia inspectDirectNVMeMedia(const Context&, const std::string&) {
  throw Error(kNotQualified);
}

json::Object flashDirectNVMeMedia(const Context& ctx, const std::string& image,
                                  const std::string& mediaFile, std::ostream&) {
  ProvisionNVMeMedia media;
  provision::privateJSON(mediaFile, media);
  media.Validate();
  const provision::provisionPrepared receipt = provision::readPreparedImage(ctx, image);
  // The first plan present wins, Pi before Direct before SD, and -1 is used when none is present.
  // -1 never equals a validated Bytes of at least 11 GiB. A receipt with only an SD plan still
  // fails below, because neither Direct nor Pi is set.
  const std::int64_t planBytes = receipt.Pi       ? receipt.Pi->DiskBytes
                                 : receipt.Direct ? receipt.Direct->DiskBytes
                                 : receipt.SD     ? receipt.SD->DiskBytes
                                                  : -1;
  if (receipt.Topology != "nvme-direct" || (!receipt.Direct && !receipt.Pi) ||
      planBytes != media.Bytes) {
    throw Error("exact direct NVMe write-plan receipt required");
  }
  platform::File file;
  bool same = false;
  // Comparing the identity of the opened file with that of the path catches a file swapped between
  // the stat and the open.
  try {
    platform::Lstat(image);
    file = platform::OpenReadNoWait(image);
    same = platform::IdentityOf(file) == platform::IdentityOf(image);
  } catch (const Error&) {
    // A source that cannot be proven to be the checked file is the same refusal.
  }
  if (!same) throw Error("direct source changed while opening");
  privatefile::CheckFile(image);
  // Size and digest are read through the opened handle, so the bytes checked are the bytes held
  // open.
  if (!provisionFileMatches(ctx, file, receipt.ImageBytes, receipt.ImageSHA256)) {
    throw Error("opened direct source differs");
  }
  provisionmedia::FileReaderAt reader(file);
  if (receipt.Pi) {
    provisionmedia::CheckPiPlan(reader, *receipt.Pi);
  } else {
    provisionmedia::CheckDirectPlan(reader, *receipt.Direct);
  }
  // Reached only when every check has passed, and this build then refuses the write.
  throw Error(kNotQualified);
}

}  // namespace molv::media
