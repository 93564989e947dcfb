#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "core/context.h"
#include "media/burn.h"
#include "media/elevation.h"
#include "media/media.h"
#include "media/storage_host.h"

// The exclusive write target of a Windows card: every volume on it locked and dismounted, the
// whole disk open for this process alone, unbuffered and written through.
namespace molv::media {

class windowsProvisionTarget final : public provisionWriteTarget {
 public:
  windowsProvisionTarget(StorageHost& host, ProvisionMedia expected,
                         std::vector<std::uint32_t> protectedDisks);

  void Close() override;
  ProvisionMedia Identity(const Context& ctx) override;
  void Invalidate() override;
  std::size_t Read(std::span<std::uint8_t> buffer) override;
  bool Release(const Context& ctx) override;
  std::int64_t Seek(std::int64_t offset, int whence) override;
  void Sync() override;
  std::size_t Write(std::span<const std::uint8_t> data) override;

 private:
  friend std::unique_ptr<provisionWriteTarget> openWindowsProvisionTarget(
      const Context&, StorageHost&, std::span<const std::string>, const ProvisionMedia&);

  StorageDevice& disk();

  StorageHost& host_;
  std::unique_ptr<StorageDevice> file_;
  ProvisionMedia expected_;
  std::map<std::string, std::unique_ptr<StorageDevice>> volumes_;
  std::vector<std::uint32_t> protected_;
};

// Proves the card is still the one of media, locks and dismounts its volumes and opens it
// exclusively. protectedPaths may not lie on the card.
std::unique_ptr<provisionWriteTarget> openWindowsProvisionTarget(
    const Context& ctx, StorageHost& host, std::span<const std::string> protectedPaths,
    const ProvisionMedia& media);

// The elevated SD write: the admitted card of the media file gets the verified image. elevated
// is whether this process may write whole disks.
provisionFlashResult flashProvisionMedia(const Context& ctx, StorageHost& host,
                                         const std::string& image, const std::string& mediaFile,
                                         std::ostream& progress, bool elevated = writerElevated());

}  // namespace molv::media
