#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace molv::privatefile {

// The rule that decides whether an object's owner and access list keep it private. Each platform
// gathers the facts its own way (a Windows owner SID and DACL, a POSIX owner and mode bits); the
// rule and the order of its refusals are the same everywhere.

enum class Owner { Missing, User, Other };

enum class AccessList { Missing, Null, Empty, Entries };

enum class Account { User, LocalSystem, Administrators, Other };

struct AccessEntry {
  bool Allows = true;  // an access-allowed entry, not a deny, audit or object entry
  bool ValidSID = true;
  Account Who = Account::User;
};

// Each returns the refusal text, or nullopt when the fact is acceptable. Callers apply them in this
// order and stop at the first refusal, looking up whatever the next step needs only when they get
// there.
std::optional<std::string_view> ownerFailure(Owner owner);
std::optional<std::string_view> accessListFailure(AccessList list);
std::optional<std::string_view> entryFailure(const AccessEntry& entry);

// The whole rule over facts gathered in advance; entries are looked at only for
// AccessList::Entries.
std::optional<std::string_view> accessFailure(Owner owner, AccessList list,
                                              std::span<const AccessEntry> entries);

}  // namespace molv::privatefile
