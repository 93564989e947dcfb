#include <windows.h>

#include "platform/link.h"
#include "platform/os_error.h"
#include "platform/utf16_windows.h"

namespace molv::platform {

void Link(const std::string& existing, const std::string& newPath) {
  const std::string both = existing + " " + newPath;
  CheckPathText("link", both);
  if (!CreateHardLinkW(Widen(newPath).c_str(), Widen(existing).c_str(), nullptr)) {
    throw PathError("link", both, static_cast<int>(GetLastError()));
  }
}

FileStatus Stat(const File& file) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(reinterpret_cast<HANDLE>(file.NativeHandle()), &info)) {
    throw PathError("stat", file.Name(), static_cast<int>(GetLastError()));
  }
  FileStatus status;
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    status.Type = FileType::Symlink;
  } else if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
    status.Type = FileType::Directory;
  } else if (GetFileType(reinterpret_cast<HANDLE>(file.NativeHandle())) == FILE_TYPE_DISK) {
    status.Type = FileType::Regular;
  }
  status.Size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  return status;
}

}  // namespace molv::platform
