#include "media/nvme.h"

#include "core/error.h"
#include "media/burn.h"
#include "platform/file.h"
#include "privatefile/file.h"
#include "provision/profile.h"
#include "provision/receipt.h"
#include "provisionmedia/direct.h"
#include "provisionmedia/pi.h"
#include "provisionmedia/reader.h"

namespace molv::media {

namespace {

constexpr char kNotQualified[] = "native direct NVMe writer is not qualified on this host";

}  // namespace

json::Object flashDirectNVMeMedia(const Context& ctx, const std::string& image,
                                  const std::string& mediaFile, std::ostream&) {
  ProvisionNVMeMedia media;
  provision::privateJSON(mediaFile, media);
  media.Validate();
  const provision::provisionPrepared receipt = provision::readPreparedImage(image);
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
  try {
    platform::Lstat(image);
    file = platform::OpenRead(image);
    same = platform::SameFile(file, image);
  } catch (const Error&) {
    // A source that cannot be proven to be the checked file is the same refusal.
  }
  if (!same) throw Error("direct source changed while opening");
  privatefile::CheckFile(image);
  if (!provisionFileMatches(ctx, file, receipt.ImageBytes, receipt.ImageSHA256)) {
    throw Error("opened direct source differs");
  }
  provisionmedia::FileReaderAt reader(file);
  if (receipt.Pi) {
    provisionmedia::CheckPiPlan(reader, *receipt.Pi);
  } else {
    provisionmedia::CheckDirectPlan(reader, *receipt.Direct);
  }
  throw Error(kNotQualified);
}

}  // namespace molv::media
