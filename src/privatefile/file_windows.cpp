// windows.h must come before the other Windows headers.
// clang-format off
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
// clang-format on

#include <cstdint>
#include <memory>
#include <vector>

#include "core/error.h"
#include "platform/os_error.h"
#include "platform/utf16_windows.h"
#include "privatefile/access.h"
#include "privatefile/file.h"
#include "privatefile/system.h"

namespace molv::privatefile {

namespace {

// Deleters for unique_ptr: LocalFree for memory handed out by the security APIs, CloseHandle for
// the token handle.
struct LocalFreer {
  void operator()(void* memory) const noexcept { LocalFree(memory); }
};
struct HandleCloser {
  void operator()(void* handle) const noexcept { CloseHandle(handle); }
};
using LocalMemory = std::unique_ptr<void, LocalFreer>;

constexpr DWORD kWriteOnly = GENERIC_WRITE;
constexpr DWORD kCreateNew = CREATE_NEW;
// A link in the last component is opened itself, so it is never followed.
constexpr DWORD kFlags = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT;
// The build fails if any of these constants differs from the values given.
static_assert(kWriteOnly == 0x40000000 && kCreateNew == 1 && kFlags == 0x200080);

// Reads the thread's last Windows error, so it must be called right after the failing call, before
// anything else can overwrite that error.
SystemError lastError(std::string_view op) {
  return platform::CallError(op, static_cast<int>(GetLastError()));
}

// Turns a refusal text from the shared rule into the package's Error; nullopt passes.
void refuse(std::optional<std::string_view> failure) {
  if (failure) throw Error(std::string(*failure));
}

// The user of the current process's token. It is looked up on every call, never cached.
class ProcessUser {
 public:
  // The token's user is read with two calls: the first only learns the size and is expected to
  // fail with ERROR_INSUFFICIENT_BUFFER, the second fills a buffer of that size.
  ProcessUser() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
      throw lastError("OpenProcessToken");
    }
    std::unique_ptr<void, HandleCloser> tokenOwner(token);
    DWORD size = 0;
    if (!GetTokenInformation(token, TokenUser, nullptr, 0, &size) &&
        GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
      throw lastError("GetTokenInformation");
    }
    // Rounds the size up to whole uint64_t elements so the buffer is 8-byte aligned for
    // TOKEN_USER; for example 44 bytes become 6 elements, which is 48 bytes.
    buffer_.resize((size + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t));
    if (!GetTokenInformation(token, TokenUser, buffer_.data(), size, &size)) {
      throw lastError("GetTokenInformation");
    }
  }

  // The SID points into buffer_, so it is valid only while this object lives.
  PSID Sid() const { return reinterpret_cast<const TOKEN_USER*>(buffer_.data())->User.Sid; }

  // The S-1-… form.
  std::wstring SidText() const {
    LPWSTR text = nullptr;
    if (!ConvertSidToStringSidW(Sid(), &text)) throw lastError("ConvertSidToStringSid");
    LocalMemory owner(text);
    return std::wstring(text);
  }

 private:
  std::vector<std::uint64_t> buffer_;  // a TOKEN_USER and the SID it points into
};

class WellKnownSid {
 public:
  explicit WellKnownSid(WELL_KNOWN_SID_TYPE type) {
    // SECURITY_MAX_SID_SIZE holds any SID; size goes in as the buffer's capacity, and no domain is
    // given for the two local SIDs used below.
    DWORD size = sizeof buffer_;
    if (!CreateWellKnownSid(type, nullptr, buffer_, &size)) throw lastError("CreateWellKnownSid");
  }
  PSID Get() { return buffer_; }

 private:
  alignas(8) unsigned char buffer_[SECURITY_MAX_SID_SIZE];
};

// A new descriptor for every creation: owner the user, a protected list of two inheritable
// full-access entries, the user's and SYSTEM's.
LocalMemory security() {
  // In the SDDL text, O: sets the owner; D:P is a protected DACL that inherits nothing from its
  // parent; each A entry allows access, OICI passes it on to files and subdirectories, FA grants
  // full file access, and SY names LocalSystem.
  const std::wstring user = ProcessUser().SidText();
  const std::wstring text = L"O:" + user + L"D:P(A;OICI;FA;;;" + user + L")(A;OICI;FA;;;SY)";
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(text.c_str(), SDDL_REVISION_1,
                                                            &descriptor, nullptr)) {
    throw lastError("ConvertStringSecurityDescriptorToSecurityDescriptor");
  }
  return LocalMemory(descriptor);
}

}  // namespace

// Reads the owner and DACL by path and gives each fact to the shared rule in order, building the
// well-known SIDs only after the owner and the list have passed; the lstat status is not used
// here.
void check(const std::string& path, const platform::FileStatus& /*status*/) {
  platform::CheckPathText("GetNamedSecurityInfo", path);
  PSID ownerSid = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD rc = GetNamedSecurityInfoW(platform::Widen(path).c_str(), SE_FILE_OBJECT,
                                         OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                         &ownerSid, nullptr, &dacl, nullptr, &descriptor);
  if (rc != ERROR_SUCCESS)
    throw platform::PathError("GetNamedSecurityInfo", path, static_cast<int>(rc));
  // Owns the descriptor that ownerSid and dacl point into and frees it on every exit, a thrown
  // refusal included.
  LocalMemory descriptorOwner(descriptor);
  ProcessUser user;

  Owner owner = Owner::Missing;
  // An absent or invalid owner SID counts as Missing.
  if (ownerSid != nullptr && IsValidSid(ownerSid)) {
    owner = EqualSid(ownerSid, user.Sid()) ? Owner::User : Owner::Other;
  }
  refuse(ownerFailure(owner));

  // The descriptor tells an absent list from a null one, which GetNamedSecurityInfo does not.
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL acl = nullptr;
  AccessList list = AccessList::Entries;
  // A failed lookup counts as Missing, which the next step refuses.
  if (!GetSecurityDescriptorDacl(descriptor, &present, &acl, &defaulted) || !present) {
    list = AccessList::Missing;
  } else if (acl == nullptr) {
    list = AccessList::Null;
  } else if (acl->AceCount == 0) {
    list = AccessList::Empty;
  }
  refuse(accessListFailure(list));

  WellKnownSid system(WinLocalSystemSid);
  WellKnownSid administrators(WinBuiltinAdministratorsSid);
  // acl is non-null here and holds at least one entry, because accessListFailure refused every
  // other kind of list.
  for (DWORD i = 0; i < acl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(acl, i, &ace)) throw lastError("GetAce");
    AccessEntry entry;
    // Only ACCESS_ALLOWED_ACE_TYPE counts as allowing; deny, audit, object and callback entries
    // are all refused by entryFailure without their SID being read.
    entry.Allows = static_cast<const ACE_HEADER*>(ace)->AceType == ACCESS_ALLOWED_ACE_TYPE;
    if (entry.Allows) {
      // SidStart is where the SID stored inside the ACE begins.
      PSID sid = &static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart;
      entry.ValidSID = IsValidSid(sid);
      // An invalid SID is marked Other as well, though entryFailure already refuses it for
      // ValidSID alone.
      if (!entry.ValidSID) {
        entry.Who = Account::Other;
      } else if (EqualSid(sid, user.Sid())) {
        entry.Who = Account::User;
      } else if (EqualSid(sid, system.Get())) {
        entry.Who = Account::LocalSystem;
      } else if (EqualSid(sid, administrators.Get())) {
        entry.Who = Account::Administrators;
      } else {
        entry.Who = Account::Other;
      }
    }
    refuse(entryFailure(entry));
  }
}

// Creates the directory with the private descriptor, so it is private from the moment it exists
// and never needs fixing afterwards.
void makePrivateDir(const std::string& path) {
  platform::CheckPathText("mkdir", path);
  LocalMemory descriptor = security();
  SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor.get(), FALSE};
  if (!CreateDirectoryW(platform::Widen(path).c_str(), &attributes)) {
    const DWORD err = GetLastError();
    // Another process may have made it in between; the check that follows decides.
    if (err != ERROR_ALREADY_EXISTS)
      throw platform::PathError("mkdir", path, static_cast<int>(err));
  }
}

// The file gets the private descriptor at creation; share mode 0 makes every other open fail while
// this handle lives, and CREATE_NEW makes an existing path, a link included, fail with the
// system's error.
platform::File Create(const std::string& path) {
  LocalMemory descriptor = security();
  platform::CheckPathText("open", path);
  SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor.get(), FALSE};
  HANDLE handle = CreateFileW(platform::Widen(path).c_str(), kWriteOnly, 0, &attributes, kCreateNew,
                              kFlags, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    throw platform::PathError("open", path, static_cast<int>(GetLastError()));
  }
  return platform::File(reinterpret_cast<platform::File::Native>(handle), path);
}

}  // namespace molv::privatefile
