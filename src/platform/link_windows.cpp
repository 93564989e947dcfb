/*
 * Hard links and file identities on Windows: CreateHardLinkW for a second name, and the volume
 * serial number and 64-bit file index from GetFileInformationByHandle, for a name through a handle
 * opened only to ask.
 */
#include <windows.h>

#include "platform/internal/link.h"
#include "platform/link.h"
#include "platform/os_error.h"
#include "platform/utf16_windows.h"

namespace molv::platform::internal {

void linkNative(const std::string& existing, const std::string& newPath) {
  const std::string both = existing + " " + newPath;
  CheckPathText("link", both);
  // CreateHardLinkW takes the new name first and the existing file second.
  if (!CreateHardLinkW(Widen(newPath).c_str(), Widen(existing).c_str(), nullptr)) {
    throw PathError("link", both, static_cast<int>(GetLastError()));
  }
}

}  // namespace molv::platform::internal

namespace molv::platform {

FileIdentity IdentityOf(const std::string& path) {
  CheckPathText("stat", path);
  // No access rights are needed for the file's information; a reparse point is opened itself.
  HANDLE handle = CreateFileW(Widen(path).c_str(),
                              0,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr,
                              OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                              nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    throw PathError("stat", path, static_cast<int>(GetLastError()));
  }
  BY_HANDLE_FILE_INFORMATION info{};
  const bool ok = GetFileInformationByHandle(handle, &info) != 0;
  // The error is taken before CloseHandle, which may set a last error of its own.
  const auto error = static_cast<int>(GetLastError());
  CloseHandle(handle);
  if (!ok) throw PathError("stat", path, error);
  // The index halves join as high << 32 | low: high 1 and low 2 give 0x100000002.
  return {info.dwVolumeSerialNumber,
          (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

FileIdentity IdentityOf(const File& file) {
  BY_HANDLE_FILE_INFORMATION info{};
  // The handle is the file's own, so nothing is opened or closed here.
  if (!GetFileInformationByHandle(reinterpret_cast<HANDLE>(file.NativeHandle()), &info)) {
    throw PathError("stat", file.Name(), static_cast<int>(GetLastError()));
  }
  return {info.dwVolumeSerialNumber,
          (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

}  // namespace molv::platform
