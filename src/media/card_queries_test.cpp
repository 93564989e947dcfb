/*
 * Tests the Windows card queries and the write target against a simulated storage host built from
 * a simulatedDrives table. computer() describes one machine with a system disk, an empty card
 * reader and an SD card. drive() and volume() fill each device's replies, keyed by control code.
 * inspect and inspectError run inspectProvisionMedia on a fresh host per call, and the
 * InspectFailure suite changes one part of the table per case and checks the exact error text.
 * changingHost wraps the simulated host so openWindowsProvisionTarget tests can rewrite device
 * replies as a card that changes under the writer would.
 */
#include "media/card_queries.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "core/encoding.h"
#include "media/simulated_drives.h"
#include "media/testing/replies.h"
#include "media/write_target.h"
#include "testing/testing.h"

namespace molv::media {
namespace {

using molv::testing::ErrorOf;
using namespace replies;

// These are 64 hex digits. winCardBootID keeps the first 16 bytes, so the boot identity in
// Generation is the first 32 digits, as AdmitsTheCard expects.
const std::string kBootHex = "00112233445566778899aabbccddeeff" + std::string(32, '0');
// Both names are 49 characters with a 36-character id, so they pass isVolumeName.
constexpr std::string_view kSystemVolume = R"(\\?\Volume{11111111-1111-1111-1111-111111111111}\)";
constexpr std::string_view kCardVolume = R"(\\?\Volume{22222222-2222-2222-2222-222222222222}\)";

// Hex of the low three bytes with leading zeros dropped: kDriveGeometry 0x700A0 gives bytes 07 00
// a0, hex 0700a0, key 700a0.
std::string key(std::uint32_t code) {
  const std::string hex = encoding::HexEncode(std::string{
      static_cast<char>(code >> 16), static_cast<char>(code >> 8), static_cast<char>(code)});
  return hex.substr(hex.find_first_not_of('0'));
}

std::string b64(const bytes& b) { return encoding::Base64Encode(b); }

// Disk N is named PhysicalDriveN with target \Device\HarddiskN\DRN. The change count 3 becomes the
// /3 of Generation, and the empty writable reply lets the zero-bound writability query succeed.
simulatedDevice drive(std::uint32_t disk, bytes descriptorReply, std::uint64_t size) {
  const std::string n = std::to_string(disk);
  return {.name = "PhysicalDrive" + n,
          .target = R"(\Device\Harddisk)" + n + R"(\DR)" + n,
          .replies = {{key(kQueryProperty), b64(descriptorReply)},
                      {key(kDriveGeometry), b64(geometry(size))},
                      {key(kDeviceNumber), b64(deviceNumber(disk))},
                      {key(kCheckVerify), b64(changeCount(3))},
                      {key(kIsWritable), ""}}};
}

// Type 3 is the default because winCardVolumes skips only types 4, 5 and 6.
simulatedDevice volume(std::string_view name, std::vector<std::uint32_t> disks,
                       std::vector<std::string> mounts, unsigned type = 3) {
  return {.name = std::string(name),
          .driveType = type,
          .mountPoints = std::move(mounts),
          .replies = {{key(kVolumeDiskExtents), b64(extents(disks))}}};
}

// A system disk (0), an SD card (2) and an empty card reader (10).
simulatedDrives computer() {
  // Drive 10 is built like the others, then its check-verify query is made to fail, so its
  // required identity is unavailable.
  simulatedDevice reader = drive(10, descriptor(7, 1, "Reader", "R1"), 0);
  reader.errors[key(kCheckVerify)] = 21;
  return {.windowsDirectory = R"(C:\Windows)",
          .executable = R"(C:\Program Files\Molvex\molv.exe)",
          .bootInformation = kBootHex,
          .dosNames = {"C:", "PhysicalDrive01", "Harddisk0Partition1", "PhysicalDrive10000"},
          .drives = {drive(0, descriptor(11, 0, "System SSD", "SYS1"), std::uint64_t{500} << 30),
                     reader,
                     drive(2, descriptor(12, 0, "SD Card", "CARD2"), std::uint64_t{32} << 30)},
          .volumes = {volume(kCardVolume, {2}, {}, 2), volume(kSystemVolume, {0}, {R"(C:\)"})}};
}

ProvisionMedia inspect(simulatedDrives table, const std::string& device) {
  // A fresh host per call, so no state carries between inspections.
  const auto host = SimulatedStorageHost(std::move(table));
  return inspectProvisionMedia(Context::Background(), *host, device);
}

std::string inspectError(simulatedDrives table, const std::string& device) {
  return ErrorOf([&] { inspect(std::move(table), device); });
}

TEST(InspectProvisionMedia, AdmitsTheCard) {
  // Only the SD card is expected to pass; the reader fails its required queries.
  const ProvisionMedia m = inspect(computer(), R"(\\.\PhysicalDrive2)");
  EXPECT_EQ(m.Device, R"(\\.\PhysicalDrive2)");
  EXPECT_EQ(m.Serial, "CARD2");
  EXPECT_EQ(m.TreePath, R"(\Device\Harddisk2\DR2/a0a1a2a3a4a5a6a7a8a9aaabacadaeaf)");
  EXPECT_EQ(m.Generation, "00112233445566778899aabbccddeeff/3");
}

TEST(InspectProvisionMedia, RefusesAnythingButAWholeDrivePathFirst) {
  // A leading zero, lower case, five digits, a non-Windows path and a trailing space are each
  // refused.
  for (const std::string device : {R"(\\.\PhysicalDrive01)",
                                   R"(\\.\physicaldrive1)",
                                   R"(\\.\PhysicalDrive10000)",
                                   "/dev/sdb",
                                   R"(\\.\PhysicalDrive2 )"}) {
    // An empty table would fail any platform call with another text.
    EXPECT_EQ(inspectError({}, device), "whole PhysicalDrive path required") << device;
  }
}

TEST(InspectProvisionMedia, RefusesTheProtectedDisks) {
  simulatedDrives t = computer();
  // The program runs from the card itself.
  t.executable = R"(E:\molv.exe)";
  t.volumes[0].mountPoints = {R"(E:\)"};
  EXPECT_EQ(inspectError(t, R"(\\.\PhysicalDrive2)"),
            "refuse fixed, unidentified, system or unsupported Windows removable media");
}

// One case: a change to computer(), the drive to inspect and the exact expected error text, "(no
// error)" when inspection succeeds.
struct failure {
  std::string name;
  std::function<void(simulatedDrives&)> change;
  std::string device;
  std::string error;
};

class InspectFailure : public ::testing::TestWithParam<failure> {};

TEST_P(InspectFailure, GivesItsText) {
  simulatedDrives table = computer();
  GetParam().change(table);
  EXPECT_EQ(inspectError(table, GetParam().device), GetParam().error);
}

const std::string kCard = R"(\\.\PhysicalDrive2)";

// Index 2 of computer()'s drives is the SD card.
simulatedDevice& card(simulatedDrives& t) { return t.drives[2]; }

// Errors from the four required queries carry the wrap prefix. Errors from the target, boot
// identity, Windows directory and open come through unwrapped, following where each call sits
// relative to the try blocks. shortBoot's 30 hex digits are 15 bytes, one short of 16.
INSTANTIATE_TEST_SUITE_P(
    Queries, InspectFailure,
    ::testing::Values(
        failure{"emptyReader",
                [](simulatedDrives&) {},
                R"(\\.\PhysicalDrive10)",
                "required Windows card identity is unavailable: The device is not ready."},
        failure{"missingDrive",
                [](simulatedDrives&) {},
                R"(\\.\PhysicalDrive5)",
                R"(open \\.\PhysicalDrive5: The system cannot find the file specified.)"},
        failure{"accessDenied",
                [](simulatedDrives& d) { card(d).openError = 5; },
                kCard,
                R"(open \\.\PhysicalDrive2: Access is denied.)"},
        failure{"writeProtected",
                [](simulatedDrives& d) { card(d).errors[key(kIsWritable)] = 19; },
                kCard,
                "refuse fixed, unidentified, system or unsupported Windows removable media"},
        failure{"noGeometry",
                [](simulatedDrives& d) { card(d).replies.erase(key(kDriveGeometry)); },
                kCard,
                "required Windows card identity is unavailable: Incorrect function."},
        failure{"geometryBeyondBound",
                [](simulatedDrives& d) { card(d).replies[key(kDriveGeometry)] = b64(bytes(4097)); },
                kCard,
                "required Windows card identity is unavailable: Windows media query exceeds "
                "response bound"},
        failure{"geometryAtBound",
                [](simulatedDrives& d) {
                  // Padded to exactly 4096 bytes, the geometry bound: a reply equal to the bound
                  // is accepted, while 4097 bytes fails.
                  bytes g = geometry(std::uint64_t{32} << 30);
                  g.resize(4096);
                  card(d).replies[key(kDriveGeometry)] = b64(g);
                },
                kCard,
                "(no error)"},
        failure{"noTarget",
                [](simulatedDrives& d) { card(d).target = ""; },
                kCard,
                "missing native disk target"},
        failure{"shortBoot",
                [](simulatedDrives& d) { d.bootInformation = kBootHex.substr(0, 30); },
                kCard,
                "Windows boot identity is unavailable"},
        failure{"noBoot",
                [](simulatedDrives& d) { d.bootInformation = ""; },
                kCard,
                "Windows boot identity is unavailable"},
        failure{"noWindowsDirectory",
                [](simulatedDrives& d) { d.windowsDirectory = ""; },
                kCard,
                "GetWindowsDirectoryW: The system cannot find the file specified."},
        failure{
            "programOffVolumes",
            [](simulatedDrives& d) { d.executable = R"(Z:\molv.exe)"; },
            kCard,
            R"(cannot identify protected Windows/source volume: GetVolumePathNameW Z:\molv.exe: )"
            "The system cannot find the file specified."},
        failure{"malformedExtents",
                [](simulatedDrives& d) {
                  // volumes[1] is the system volume. An 8-byte extents reply is refused by
                  // windowsDiskExtents, and winCardProtectedDisks wraps that error.
                  d.volumes[1].replies[key(kVolumeDiskExtents)] = b64(bytes(8));
                },
                kCard,
                "cannot identify protected Windows/source volume: ambiguous or malformed Windows "
                "volume disk extents"},
        failure{"badDescriptorOffsets",
                [](simulatedDrives& d) {
                  // A fresh descriptor whose 32-bit field at byte 24 is set to 4096; the policy
                  // then reports the hardware identity missing.
                  bytes reply = descriptor(12, 1, "SD", "S1");
                  put32(reply, 24, 4096);
                  card(d).replies[key(kQueryProperty)] = b64(reply);
                },
                kCard,
                "missing storage hardware identity"}),
    [](const auto& testInfo) { return testInfo.param.name; });

// The simulated drives, with the replies of the devices the writer opens changed as a card that
// changes under the writer would change them.
class changingHost final : public StorageHost {
 public:
  // Changes the reply of a device opened with share, once locked when it is a volume.
  using change = std::function<void(const std::string& path, std::uint32_t share, bool locked,
                                    std::uint32_t code, std::span<std::uint8_t> reply)>;
  // Owns the simulated host. Each opened device keeps a reference to change_, so devices must not
  // outlive this host.
  changingHost(simulatedDrives table, change c)
      : host_(SimulatedStorageHost(std::move(table))), change_(std::move(c)) {}

  std::unique_ptr<StorageDevice> Open(const std::string& path, std::uint32_t access,
                                      std::uint32_t share, std::uint32_t flags) override {
    // Every device is wrapped with the path and share it was opened with, which the change
    // callback matches on.
    return std::make_unique<device>(host_->Open(path, access, share, flags), path, share, change_);
  }
  // The remaining calls pass straight through; only device replies are altered.
  std::string DosDevices(const std::string& name, std::size_t units) override {
    return host_->DosDevices(name, units);
  }
  std::vector<std::uint8_t> BootInformation() override { return host_->BootInformation(); }
  void Volumes(const std::function<void(const std::string&, unsigned)>& each) override {
    host_->Volumes(each);
  }
  std::string PathVolume(const std::string& path) override { return host_->PathVolume(path); }
  std::string WindowsDirectory() override { return host_->WindowsDirectory(); }
  std::string ExecutablePath() override { return host_->ExecutablePath(); }

 private:
  class device final : public StorageDevice {
   public:
    device(std::unique_ptr<StorageDevice> d, std::string path, std::uint32_t share, const change& c)
        : d_(std::move(d)), path_(std::move(path)), share_(share), change_(c) {}
    std::size_t Control(std::uint32_t code, std::span<const std::uint8_t> input,
                        std::span<std::uint8_t> reply) override {
      // The real reply is fetched first, then handed to the callback to edit in place before the
      // caller parses it.
      const std::size_t n = d_->Control(code, input, reply);
      // Once a lock query has passed through this device, locked_ stays true for all its later
      // queries.
      locked_ = locked_ || code == kLockVolume;
      // Only the reported bytes are passed, capped at the buffer so a larger reported count cannot
      // overrun it.
      change_(path_, share_, locked_, code, reply.first(std::min(n, reply.size())));
      return n;
    }
    std::size_t Read(std::span<std::uint8_t> b) override { return d_->Read(b); }
    std::size_t Write(std::span<const std::uint8_t> b) override { return d_->Write(b); }
    std::int64_t Seek(std::int64_t offset) override { return d_->Seek(offset); }
    void Flush() override { d_->Flush(); }
    void DropCache() override { d_->DropCache(); }

   private:
    std::unique_ptr<StorageDevice> d_;
    std::string path_;
    std::uint32_t share_;
    // A reference to the host's callback, valid only while the host lives.
    const change& change_;
    bool locked_ = false;
  };

  std::unique_ptr<StorageHost> host_;
  change change_;
};

TEST(OpenWindowsProvisionTarget, TheCardMayNotChangeWhileItIsTaken) {
  // The card volume's name without its trailing backslash, the form under which its device is
  // opened.
  const std::string cardVolume(kCardVolume.substr(0, kCardVolume.size() - 1));
  struct takeCase {
    std::string name;
    changingHost::change change;
    std::string error;
  } cases[] = {
      {"unchanged", [](auto&, auto, bool, auto, auto) {}, "(no error)"},
      {"another card before the lock",
       [](const std::string& path, std::uint32_t share, bool, std::uint32_t code, auto reply) {
         // Before the exclusive open the card is opened shared; bumping its change count there
         // looks like another card inserted.
         if (path == kCard && share != 0 && code == kCheckVerify) ++reply[0];
       },
       "selected Windows card changed or contains protected files"},
      {"volume moved by its lock",
       [&](const std::string& path, auto, bool locked, std::uint32_t code, auto reply) {
         // Once the volume is locked, byte 8 of its extents reply is rewritten, so its extents
         // differ from those seen before locking.
         if (path == cardVolume && locked && code == kVolumeDiskExtents) reply[8] = 3;
       },
       "volume changed while locking"},
      {"media changed once exclusive",
       [](const std::string& path, std::uint32_t share, bool, std::uint32_t code, auto reply) {
         // Share 0 marks the exclusive open. A change count bumped only there must stop the write
         // before it starts.
         if (path == kCard && share == 0 && code == kCheckVerify) ++reply[0];
       },
       "exclusive Windows card identity differs; no write started"},
      {"another serial once exclusive",
       [](const std::string& path, std::uint32_t share, bool, std::uint32_t code, auto reply) {
         // The serial's last character, before its ending zero.
         if (path == kCard && share == 0 && code == kQueryProperty) reply[reply.size() - 2] ^= 1;
       },
       "exclusive Windows card identity differs; no write started"},
  };
  // The record comes from an unchanged machine, and each case then takes the card from a host that
  // changes.
  const ProvisionMedia media = inspect(computer(), kCard);
  for (const takeCase& c : cases) {
    // A fresh host per case, so one case's edits never reach the next.
    changingHost host(computer(), c.change);
    EXPECT_EQ(ErrorOf([&] {
                const auto target =
                    openWindowsProvisionTarget(Context::Background(), host, {}, media);
                // In the unchanged case, the target's identity must equal the record it was taken
                // from.
                EXPECT_EQ(target->Identity(Context::Background()), media);
              }),
              c.error)
        << c.name;
  }
}

// The writer's first look at the card: the record must be the card's in every field, or no
// volume is locked and the disk is never opened for writing.
TEST(OpenWindowsProvisionTarget, TakesOnlyTheCardOfTheRecord) {
  // Each case alters one field of the record, and every altered field must be refused before
  // anything is taken.
  struct recordCase {
    std::string name;
    std::function<void(ProvisionMedia&)> change;
    std::string error;
  } cases[] = {
      {"the card's own", [](ProvisionMedia&) {}, "(no error)"},
      {"another device",
       [](ProvisionMedia& m) { m.Device = R"(\\.\PhysicalDrive5)"; },
       R"(open \\.\PhysicalDrive5: The system cannot find the file specified.)"},
      {"another size",
       [](ProvisionMedia& m) { m.Bytes -= 512; },
       "selected Windows card changed or contains protected files"},
      {"another serial",
       [](ProvisionMedia& m) { m.Serial = "CARD3"; },
       "selected Windows card changed or contains protected files"},
      {"another product",
       [](ProvisionMedia& m) { m.Product = "Other Reader"; },
       "selected Windows card changed or contains protected files"},
      {"another tree path",
       [](ProvisionMedia& m) { m.TreePath = R"(\Device\Harddisk2\DR2/00)"; },
       "selected Windows card changed or contains protected files"},
      {"another sector size",
       [](ProvisionMedia& m) { m.SectorBytes = 4096; },
       "selected Windows card changed or contains protected files"},
      // Another boot or another insertion of the card since the record was made.
      {"another generation",
       [](ProvisionMedia& m) { m.Generation = "00112233445566778899aabbccddeeff/4"; },
       "selected Windows card changed or contains protected files"},
      {"another system's record",
       [](ProvisionMedia& m) {
         // A non-Windows record is refused as a whole, before its fields are compared.
         m.Platform = "linux";
         m.Device = "/dev/sdb";
       },
       "Windows media record required"},
      {"schema 1", [](ProvisionMedia& m) { m.SchemaVersion = 1; }, "Windows media record required"},
  };
  const ProvisionMedia selected = inspect(computer(), kCard);
  for (const recordCase& c : cases) {
    ProvisionMedia media = selected;
    c.change(media);
    // Whether a volume of the card was locked or the card opened for this process alone.
    bool taken = false;
    // Notes any lock query or any exclusive open, the two ways the writer takes the card.
    changingHost host(computer(), [&](auto&, std::uint32_t share, bool, std::uint32_t code, auto) {
      taken = taken || code == kLockVolume || share == 0;
    });
    EXPECT_EQ(ErrorOf([&] { openWindowsProvisionTarget(Context::Background(), host, {}, media); }),
              c.error)
        << c.name;
    // The card is taken only when the record matches; every refusal leaves it untouched.
    EXPECT_EQ(taken, c.error == "(no error)") << c.name;
  }
}

// A sparse backing file of the card's 32 GiB, for the cases that open its content.
class cardContent {
 public:
  // O_EXCL makes sure the file is new. ftruncate to 32 GiB gives it the size of the card in
  // computer() without writing data.
  cardContent() : path_(dir_.File("card.bin")) {
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::ftruncate(fd, std::int64_t{32} << 30), 0);
    ::close(fd);
  }
  const std::string& Path() const { return path_; }

 private:
  molv::testing::TempDir dir_;
  std::string path_;
};

// What another program holds keeps the writer out before its first byte.
TEST(OpenWindowsProvisionTarget, RefusesACardAnotherProgramHolds) {
  const ProvisionMedia media = inspect(computer(), kCard);
  {
    simulatedDrives t = computer();
    // volumes[0] is the card volume; marking it in use makes its lock fail with access denied.
    t.volumes[0].inUse = true;
    changingHost host(t, [](auto&, auto, bool, auto, auto) {});
    EXPECT_EQ(ErrorOf([&] { openWindowsProvisionTarget(Context::Background(), host, {}, media); }),
              "card volume is in use; no write started: Access is denied.");
  }
  cardContent content;
  simulatedDrives t = computer();
  card(t).backingFile = content.Path();
  // An exclusive flock on the backing file makes the simulated exclusive open of the card fail
  // with the sharing refusal in the expected text.
  const int held = ::open(content.Path().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  {
    changingHost host(t, [](auto&, auto, bool, auto, auto) {});
    EXPECT_EQ(ErrorOf([&] { openWindowsProvisionTarget(Context::Background(), host, {}, media); }),
              R"(exclusive Windows disk open refused: open \\.\PhysicalDrive2: The process cannot )"
              "access the file because it is being used by another process.");
  }
  ::close(held);
  changingHost host(t, [](auto&, auto, bool, auto, auto) {});
  EXPECT_EQ(ErrorOf([&] { openWindowsProvisionTarget(Context::Background(), host, {}, media); }),
            "(no error)");
}

// A volume the system mounts on the held card: its extents are refused to the writer as an
// unlocked volume's are, and the next look at the card's identity finds it wherever it lies.
TEST(WindowsProvisionTarget, AVolumeThatAppearsOnTheHeldCardIsFound) {
  cardContent content;
  simulatedDrives t = computer();
  card(t).backingFile = content.Path();
  // One 1 MiB extent at 1 MiB, listed once 4 KiB were written.
  simulatedDevice late = volume(R"(\\?\Volume{33333333-3333-3333-3333-333333333333}\)", {2}, {}, 2);
  // The volume is listed only after 4096 bytes have been written to the card.
  late.appearsAfterBytes = 4096;
  t.volumes.push_back(late);
  changingHost host(t, [](auto&, auto, bool, auto, auto) {});
  const ProvisionMedia media = inspect(computer(), kCard);
  // Taken before the volume appears, so the first identity check still matches the record.
  const auto target = openWindowsProvisionTarget(Context::Background(), host, {}, media);
  EXPECT_EQ(target->Identity(Context::Background()), media);
  // A 4096-byte-aligned buffer, freed by std::free and filled with 0x5a.
  const std::unique_ptr<std::uint8_t, decltype(&std::free)> chunk(
      static_cast<std::uint8_t*>(std::aligned_alloc(4096, 4096)), &std::free);
  const std::span<const std::uint8_t> data(chunk.get(), 4096);
  std::fill_n(chunk.get(), 4096, 0x5a);
  EXPECT_EQ(target->Write(data), 4096u);
  // After the first 4096 bytes the late volume is listed, and the next identity check refuses it.
  EXPECT_EQ(ErrorOf([&] { target->Identity(Context::Background()); }),
            "new card volume appeared during exclusive write");
  // 1 MiB is where the late volume's extent begins. Writing there is denied, as writing into an
  // unlocked volume would be.
  target->Seek(1 << 20, 0);
  EXPECT_EQ(ErrorOf([&] { target->Write(data); }), "Access is denied.");
}

TEST(WinCardControl, BoundsEveryReply) {
  const auto host = SimulatedStorageHost(computer());
  const auto device = host->Open(R"(\\.\PhysicalDrive2)", 0, 0, 0);
  // A bound past kMaxReply is refused before the device is queried.
  EXPECT_EQ(ErrorOf([&] { winCardControl(*device, kQueryProperty, {}, kMaxReply + 1); }),
            "unbounded Windows media query");
  // A 40-byte bound returns the device number reply in full.
  EXPECT_EQ(winCardControl(*device, kDeviceNumber, {}, 40), deviceNumber(2));
}

TEST(WinCardNames, ListsWholeDrivesInTextOrder) {
  const auto host = SimulatedStorageHost(computer());
  // Text order puts PhysicalDrive10 between 0 and 2.
  EXPECT_EQ(winCardNames(*host),
            (std::vector<std::string>{
                R"(\\.\PhysicalDrive0)", R"(\\.\PhysicalDrive10)", R"(\\.\PhysicalDrive2)"}));
}

TEST(WinCardNames, GrowsItsBufferUpToItsBound) {
  simulatedDrives t = computer();
  // A name 200 characters short of the largest buffer fits once the buffer has doubled up to it. A
  // name of the full 1048576 characters cannot fit even there, which gives the bound error.
  t.dosNames.push_back(std::string(1048576 - 200, 'x'));
  EXPECT_EQ(winCardNames(*SimulatedStorageHost(t)).size(), 3u);
  t.dosNames.back() = std::string(1048576, 'x');
  EXPECT_EQ(ErrorOf([&] { winCardNames(*SimulatedStorageHost(t)); }),
            "Windows device inventory exceeds bounds");
}

TEST(WinCardVolumes, KeepsLocalVolumesSortedAndChecksTheirNames) {
  simulatedDrives t = computer();
  // Types 5, 4 and 6 are dropped, and the rest sort with the 1111 system volume before the 2222
  // card volume.
  t.volumes.push_back(volume(R"(\\?\Volume{33333333-3333-3333-3333-333333333333}\)", {2}, {}, 5));
  t.volumes.push_back(volume(R"(\\?\Volume{00000000-3333-3333-3333-333333333333}\)", {2}, {}, 4));
  t.volumes.push_back(volume(R"(\\?\Volume{44444444-3333-3333-3333-333333333333}\)", {2}, {}, 6));
  EXPECT_EQ(winCardVolumes(*SimulatedStorageHost(t)),
            (std::vector<std::string>{std::string(kSystemVolume), std::string(kCardVolume)}));
  // A short id fails isVolumeName, and the whole enumeration throws.
  t.volumes.push_back(volume(R"(\\?\Volume{1111}\)", {2}, {}));
  EXPECT_EQ(ErrorOf([&] { winCardVolumes(*SimulatedStorageHost(t)); }),
            "unexpected native volume identity");
}

TEST(WinCardVolumes, RefusesMoreThanItsBound) {
  simulatedDrives t;
  // Ids repeat every ten volumes and winCardVolumes keeps the repeats; only the last of the 1025
  // volumes is type 5.
  for (int i = 0; i < 1025; ++i) {
    t.volumes.push_back(volume(R"(\\?\Volume{)" + std::string(36, "0123456789"[i % 10]) + "}\\",
                               {0},
                               {},
                               i == 1024 ? 5 : 3));
  }
  // The skipped last volume does not count, so exactly 1024 fit.
  EXPECT_EQ(winCardVolumes(*SimulatedStorageHost(t)).size(), 1024u);
  // Made local, the last volume is the 1025th kept and exceeds the bound.
  t.volumes.back().driveType = 3;
  EXPECT_EQ(ErrorOf([&] { winCardVolumes(*SimulatedStorageHost(t)); }),
            "volume inventory exceeds bounds");
}

TEST(WinCardProtectedDisks, ListsTheWindowsProgramAndExtraDisks) {
  simulatedDrives t = computer();
  t.volumes.push_back(
      volume(R"(\\?\Volume{33333333-3333-3333-3333-333333333333}\)", {3, 4}, {R"(C:\Data\)"}));
  // The lower-case path is expected to resolve to the volume mounted at C:\Data\, on disks 3 and
  // 4.
  const std::vector<std::string> extra{R"(c:\data\image.molv)"};
  // The Windows directory and the program both lie on disk 0, and the repeat is kept: 0, 0, 3, 4.
  EXPECT_EQ(winCardProtectedDisks(*SimulatedStorageHost(t), extra),
            (std::vector<std::uint32_t>{0, 0, 3, 4}));
}

TEST(ListProvisionMedia, KeepsTheAdmittedCardsOnly) {
  const auto host = SimulatedStorageHost(computer());
  // The system disk and the reader both fail, leaving only the SD card.
  const std::vector<ProvisionMedia> cards = listProvisionMedia(Context::Background(), *host);
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_EQ(cards[0], inspect(computer(), R"(\\.\PhysicalDrive2)"));
}

TEST(ListProvisionMedia, AnEmptyListIsNoError) {
  simulatedDrives t = computer();
  // Without the SD card, the system disk and the reader fail for different reasons, so an empty
  // list comes back without an error.
  t.drives.pop_back();
  EXPECT_TRUE(listProvisionMedia(Context::Background(), *SimulatedStorageHost(t)).empty());
}

TEST(ListProvisionMedia, ReportsWhatFailsForTheWholeComputer) {
  simulatedDrives t = computer();
  // The boot identity is read once before any drive, so losing it fails the whole listing.
  t.bootInformation = "";
  EXPECT_EQ(ErrorOf([&] { listProvisionMedia(Context::Background(), *SimulatedStorageHost(t)); }),
            "Windows boot identity is unavailable");
  t = computer();
  // Every drive is denied alike, so the failure of PhysicalDrive0, first in text order, is thrown.
  for (auto& d : t.drives) d.openError = 5;
  EXPECT_EQ(ErrorOf([&] { listProvisionMedia(Context::Background(), *SimulatedStorageHost(t)); }),
            R"(open \\.\PhysicalDrive0: Access is denied.)");
  // One drive the system refuses among others is left out like any failing drive.
  t = computer();
  // Drive 0 is denied, the reader fails otherwise and the card is admitted: one card.
  t.drives[0].openError = 5;
  EXPECT_EQ(listProvisionMedia(Context::Background(), *SimulatedStorageHost(t)).size(), 1u);
  // Without the card nothing is admitted, yet the failures differ, so the list is empty rather
  // than an error.
  t.drives.pop_back();
  EXPECT_TRUE(listProvisionMedia(Context::Background(), *SimulatedStorageHost(t)).empty());
}

TEST(ListProvisionMedia, StopsWhenTheContextEnds) {
  const Context ctx = Context::WithCancel(Context::Background());
  // Cancelled before the call: listProvisionMedia stops at its per-drive check, and
  // inspectProvisionMedia stops at its first line.
  ctx.Cancel();
  EXPECT_EQ(ErrorOf([&] { listProvisionMedia(ctx, *SimulatedStorageHost(computer())); }),
            "context canceled");
  EXPECT_EQ(ErrorOf([&] { inspectProvisionMedia(ctx, *SimulatedStorageHost(computer()), kCard); }),
            "context canceled");
}

}  // namespace
}  // namespace molv::media
