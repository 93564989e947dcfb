/*
 * Applies the privacy rule step by step, checking the owner first, then the kind of access list,
 * then each entry, and returns the first refusal text.
 */
#include "privatefile/access.h"

namespace molv::privatefile {

std::optional<std::string_view> ownerFailure(Owner owner) {
  if (owner != Owner::User) return "private file must belong to the current Windows user";
  return std::nullopt;
}

std::optional<std::string_view> accessListFailure(AccessList list) {
  if (list != AccessList::Entries) return "private file requires a restricted Windows DACL";
  return std::nullopt;
}

std::optional<std::string_view> entryFailure(const AccessEntry& entry) {
  if (!entry.Allows) return "unsupported private-file access entry";
  // Only whose entries they are counts, not the rights they grant.
  if (!entry.ValidSID || entry.Who == Account::Other) {
    return "private file grants access to another Windows account";
  }
  return std::nullopt;
}

std::optional<std::string_view> accessFailure(Owner owner, AccessList list,
                                              std::span<const AccessEntry> entries) {
  if (auto failure = ownerFailure(owner)) return failure;
  // An Entries list that holds no entries counts as Empty, so it is refused like an empty list
  // instead of passing the entry loop with nothing to check.
  if (list == AccessList::Entries && entries.empty()) list = AccessList::Empty;
  if (auto failure = accessListFailure(list)) return failure;
  // Entries are checked in the order given, so when a list has both a deny entry and another
  // account's grant, whichever comes first decides the text.
  for (const AccessEntry& entry : entries) {
    if (auto failure = entryFailure(entry)) return failure;
  }
  return std::nullopt;
}

}  // namespace molv::privatefile
