#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "media/storage_host.h"

// The Linux build's storage: a table of simulated drives and volumes that answers the Windows
// storage calls with the reply bytes the table holds, so the card rules parse the same bytes as
// on Windows. The table is the JSON file that MOLV_SIMULATED_DRIVES names.
namespace molv::media {

// A drive or a volume. Control codes are written in lower-case hex ("2d1400"); errors are Windows
// error codes, and a code in neither map fails as the system fails a request a device does not
// serve.
struct simulatedDevice {
  std::string name{};      // a drive's DOS name (PhysicalDrive1); a volume's \\?\Volume{...}\ name
  std::string target{};    // a drive's native target (\Device\Harddisk1\DR1); empty answers nothing
  unsigned driveType = 0;  // a volume's drive type (3 fixed, 2 removable, 5 CD-ROM)
  std::vector<std::string> mountPoints{};  // a volume's mount points ("C:\")
  int openError = 0;
  std::map<std::string, std::string> replies{};  // control code: base64 reply
  std::map<std::string, int> errors{};           // control code: error code
  // A drive's content: a sparse file of the drive's size, read and written through an open that
  // asks for read or write access. A drive without one serves only the queries.
  std::string backingFile{};
  // Test triggers of a drive: once this many bytes were written in this process the media change
  // count is one higher; the byte at flipByte reads back changed; flushError fails the flush.
  std::int64_t changeAfterBytes = 0;
  std::optional<std::int64_t> flipByte{};
  int flushError = 0;
  // A volume that another program has open cannot be locked; one with appearsAfterBytes is listed
  // only once that many bytes were written in this process.
  bool inUse = false;
  std::int64_t appearsAfterBytes = 0;
};

struct simulatedDrives {
  std::string windowsDirectory{};
  std::string executable{};
  std::string bootInformation{};        // hex of what the boot query reports; empty when it fails
  std::vector<std::string> dosNames{};  // DOS names beside the drives' own
  std::vector<simulatedDevice> drives{};
  std::vector<simulatedDevice> volumes{};
};

std::unique_ptr<StorageHost> SimulatedStorageHost(simulatedDrives table);

// clang-format off
inline constexpr auto JsonFields(const simulatedDevice*) {
  return json::Fields(json::Member("name", &simulatedDevice::name),
                      json::Member("target", &simulatedDevice::target),
                      json::Member("driveType", &simulatedDevice::driveType),
                      json::Member("mountPoints", &simulatedDevice::mountPoints),
                      json::Member("openError", &simulatedDevice::openError),
                      json::Member("replies", &simulatedDevice::replies),
                      json::Member("errors", &simulatedDevice::errors),
                      json::Member("backingFile", &simulatedDevice::backingFile, json::kOmitEmpty),
                      json::Member("changeAfterBytes", &simulatedDevice::changeAfterBytes,
                                   json::kOmitEmpty),
                      json::Member("flipByte", &simulatedDevice::flipByte, json::kOmitEmpty),
                      json::Member("flushError", &simulatedDevice::flushError, json::kOmitEmpty),
                      json::Member("inUse", &simulatedDevice::inUse, json::kOmitEmpty),
                      json::Member("appearsAfterBytes", &simulatedDevice::appearsAfterBytes,
                                   json::kOmitEmpty));
}
inline constexpr auto JsonFields(const simulatedDrives*) {
  return json::Fields(json::Member("windowsDirectory", &simulatedDrives::windowsDirectory),
                      json::Member("executable", &simulatedDrives::executable),
                      json::Member("bootInformation", &simulatedDrives::bootInformation),
                      json::Member("dosNames", &simulatedDrives::dosNames),
                      json::Member("drives", &simulatedDrives::drives),
                      json::Member("volumes", &simulatedDrives::volumes));
}
// clang-format on

}  // namespace molv::media
