/*
 * Forwards each storage call straight to the Win32 API and turns a failure into an exception that
 * carries the error code from GetLastError. Open returns a device that owns its handle and closes
 * it on destruction. The host's queries fill fixed-size wide buffers and narrow the answers to
 * UTF-8 strings.
 */
#include <windows.h>

#include <algorithm>
#include <cwchar>
#include <string>

#include "media/storage_host.h"
#include "platform/os_error.h"
#include "platform/utf16_windows.h"

namespace molv::media {

namespace {

// Builds the error from the code's system text and kind, keeping the numeric code, so callers such
// as DosDevices can test for kInsufficientBuffer.
SystemError systemFailure(DWORD code) {
  const int c = static_cast<int>(code);
  return {platform::ErrorText(c), platform::errorKind(c), c};
}

class windowsDevice final : public StorageDevice {
 public:
  explicit windowsDevice(HANDLE handle) : handle_(handle) {}
  windowsDevice(const windowsDevice&) = delete;
  windowsDevice& operator=(const windowsDevice&) = delete;
  ~windowsDevice() override { CloseHandle(handle_); }

  std::size_t Control(std::uint32_t code, std::span<const std::uint8_t> input,
                      std::span<std::uint8_t> reply) override {
    DWORD reported = 0;
    // Empty spans pass null pointers with zero sizes, as the header asks.
    void* in = input.empty() ? nullptr : const_cast<std::uint8_t*>(input.data());
    void* out = reply.empty() ? nullptr : reply.data();
    if (!DeviceIoControl(handle_,
                         code,
                         in,
                         static_cast<DWORD>(input.size()),
                         out,
                         static_cast<DWORD>(reply.size()),
                         &reported,
                         nullptr)) {
      throw systemFailure(GetLastError());
    }
    // This is the length the system reported, passed on unchanged.
    return reported;
  }

  std::size_t Read(std::span<std::uint8_t> buffer) override {
    DWORD got = 0;
    if (!ReadFile(handle_, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr)) {
      throw systemFailure(GetLastError());
    }
    // A short read or write returns its count and does not throw; retrying is up to the caller.
    return got;
  }

  std::size_t Write(std::span<const std::uint8_t> data) override {
    DWORD put = 0;
    if (!WriteFile(handle_, data.data(), static_cast<DWORD>(data.size()), &put, nullptr)) {
      throw systemFailure(GetLastError());
    }
    return put;
  }

  std::int64_t Seek(std::int64_t offset) override {
    LARGE_INTEGER to{}, at{};
    to.QuadPart = offset;
    if (!SetFilePointerEx(handle_, to, &at, FILE_BEGIN)) throw systemFailure(GetLastError());
    // Positions are absolute from the start, and the system's new position is returned.
    return at.QuadPart;
  }

  void Flush() override {
    if (!FlushFileBuffers(handle_)) throw systemFailure(GetLastError());
  }

  // Does nothing: the header notes that a drive opened without buffering has no cache to drop.
  void DropCache() override {}

 private:
  HANDLE handle_;
};

// The boot environment information class of NtQuerySystemInformation.
constexpr ULONG kSystemBootEnvironmentInformation = 90;
using querySystemInformation = LONG(WINAPI*)(ULONG, PVOID, ULONG, PULONG);

class windowsHost final : public StorageHost {
 public:
  std::unique_ptr<StorageDevice> Open(const std::string& path, std::uint32_t access,
                                      std::uint32_t share, std::uint32_t flags) override {
    platform::CheckPathText("open", path);
    HANDLE h = CreateFileW(
        platform::Widen(path).c_str(), access, share, nullptr, OPEN_EXISTING, flags, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      // The error names the path and carries the system code.
      throw platform::PathError("open", path, static_cast<int>(GetLastError()));
    }
    return std::make_unique<windowsDevice>(h);
  }

  std::string DosDevices(const std::string& name, std::size_t units) override {
    const std::wstring wide = platform::Widen(name);
    std::wstring answer(units, L'\0');
    // An empty name lists every DOS device name. On success n counts the stored units, including
    // the zero separators, so the view keeps them; a buffer too small returns 0 and throws.
    const DWORD n = QueryDosDeviceW(
        name.empty() ? nullptr : wide.c_str(), answer.data(), static_cast<DWORD>(units));
    if (n == 0) throw systemFailure(GetLastError());
    return platform::Narrow(std::wstring_view(answer.data(), n));
  }

  std::vector<std::uint8_t> BootInformation() override {
    // NtQuerySystemInformation is looked up in ntdll.dll only once; if it cannot be found, every
    // call returns empty.
    static const auto query = [] {
      HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
      FARPROC p = ntdll == nullptr ? nullptr : GetProcAddress(ntdll, "NtQuerySystemInformation");
      return reinterpret_cast<querySystemInformation>(reinterpret_cast<void (*)()>(p));
    }();
    std::vector<std::uint8_t> info(32);
    ULONG reported = 0;
    // A negative NTSTATUS means failure and gives an empty answer; otherwise the vector is cut to
    // the reported size, at most 32.
    if (query == nullptr ||
        query(kSystemBootEnvironmentInformation, info.data(), 32, &reported) < 0) {
      return {};
    }
    info.resize(std::min<ULONG>(reported, 32));
    return info;
  }

  void Volumes(
      const std::function<void(const std::string& name, unsigned driveType)>& each) override {
    wchar_t name[1024];
    HANDLE search = FindFirstVolumeW(name, 1024);
    if (search == INVALID_HANDLE_VALUE) throw platform::CallError("FindFirstVolumeW", lastError());
    // The guard closes the search handle even when the callback throws.
    struct closer {
      HANDLE h;
      ~closer() { FindVolumeClose(h); }
    } guard{search};
    for (;;) {
      // The first name comes from FindFirstVolumeW, so it is reported before any FindNextVolumeW
      // call.
      each(platform::Narrow(name), GetDriveTypeW(name));
      if (!FindNextVolumeW(search, name, 1024)) {
        const int code = lastError();
        // ERROR_NO_MORE_FILES is the normal end of the listing; any other failure throws.
        if (code == ERROR_NO_MORE_FILES) return;
        throw platform::CallError("FindNextVolumeW", code);
      }
    }
  }

  std::string PathVolume(const std::string& path) override {
    platform::CheckPathText("GetVolumePathNameW", path);
    std::wstring mount(32768, L'\0');
    if (!GetVolumePathNameW(platform::Widen(path).c_str(), mount.data(), 32768)) {
      throw platform::PathError("GetVolumePathNameW", path, lastError());
    }
    // The buffer is cut at its first NUL so that it holds only the mount point, which then names
    // the volume.
    mount.resize(wcslen(mount.c_str()));
    wchar_t volume[1024];
    if (!GetVolumeNameForVolumeMountPointW(mount.c_str(), volume, 1024)) {
      throw platform::PathError(
          "GetVolumeNameForVolumeMountPointW", platform::Narrow(mount), lastError());
    }
    return platform::Narrow(volume);
  }

  std::string WindowsDirectory() override {
    std::wstring dir(32768, L'\0');
    const UINT n = GetWindowsDirectoryW(dir.data(), 32768);
    // n == 0 means failure, and n >= 32768 means the directory did not fit, so both throw.
    if (n == 0 || n >= 32768) throw platform::CallError("GetWindowsDirectoryW", lastError());
    return platform::Narrow(std::wstring_view(dir.data(), n));
  }

  std::string ExecutablePath() override {
    std::wstring path(32768, L'\0');
    // A null module names the running program's file; a result that fills the buffer means the
    // path was truncated, so it fails.
    const DWORD n = GetModuleFileNameW(nullptr, path.data(), 32768);
    if (n == 0 || n >= 32768) throw platform::CallError("GetModuleFileNameW", lastError());
    return platform::Narrow(std::wstring_view(path.data(), n));
  }

 private:
  static int lastError() { return static_cast<int>(GetLastError()); }
};

}  // namespace

std::unique_ptr<StorageHost> SystemStorageHost() { return std::make_unique<windowsHost>(); }

}  // namespace molv::media
