/*
 * Table-driven test of accessFailure: each case gives an owner, a list kind and entries, with the
 * expected first refusal or none. It covers lists that pass in any order and, where several
 * refusals apply, which one wins.
 */
#include "privatefile/access.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace molv::privatefile {
namespace {

// Allowed entries for each kind of account, two deny entries, and one allowed entry whose SID is
// invalid even though its account says User.
constexpr AccessEntry kUser{true, true, Account::User};
constexpr AccessEntry kSystem{true, true, Account::LocalSystem};
constexpr AccessEntry kAdministrators{true, true, Account::Administrators};
constexpr AccessEntry kOther{true, true, Account::Other};
constexpr AccessEntry kDenyUser{false, true, Account::User};
constexpr AccessEntry kDenyOther{false, true, Account::Other};
constexpr AccessEntry kInvalidSID{true, false, Account::User};

// The exact refusal texts of access.cpp; a test fails if either side's wording changes.
constexpr const char* kOwner = "private file must belong to the current Windows user";
constexpr const char* kDACL = "private file requires a restricted Windows DACL";
constexpr const char* kUnsupported = "unsupported private-file access entry";
constexpr const char* kGrants = "private file grants access to another Windows account";

struct AccessCase {
  const char* name;
  Owner owner;
  AccessList list;
  std::vector<AccessEntry> entries;
  const char* failure;  // nullptr: private
};

class AccessRuleTest : public ::testing::TestWithParam<AccessCase> {};

TEST_P(AccessRuleTest, GivesTheFirstFailureInOrder) {
  const AccessCase& c = GetParam();
  const auto failure = accessFailure(c.owner, c.list, c.entries);
  if (c.failure == nullptr) {
    EXPECT_EQ(failure, std::nullopt);
  } else {
    // ASSERT ends this case before the empty optional would be dereferenced.
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(*failure, c.failure);
  }
}

// After the passing cases come the precedence cases: owner before list, list before entries
// (ListMissingIgnoresEntries), and among entries the first offending one (OtherBeforeDeny against
// DenyBeforeOther); InvalidSID expects kGrants because an invalid SID counts as another account.
const AccessCase kAccessCases[] = {
    {"UserAndSystem", Owner::User, AccessList::Entries, {kUser, kSystem}, nullptr},
    {"UserOnly", Owner::User, AccessList::Entries, {kUser}, nullptr},
    {"WithAdministrators",
     Owner::User,
     AccessList::Entries,
     {kUser, kSystem, kAdministrators},
     nullptr},
    {"AnyOrder", Owner::User, AccessList::Entries, {kAdministrators, kSystem, kUser}, nullptr},
    {"WithoutTheUser", Owner::User, AccessList::Entries, {kSystem}, nullptr},
    {"OwnerMissing", Owner::Missing, AccessList::Entries, {kUser, kSystem}, kOwner},
    {"OwnerOther", Owner::Other, AccessList::Entries, {kUser, kSystem}, kOwner},
    {"OwnerBeforeList", Owner::Other, AccessList::Null, {}, kOwner},
    {"OwnerBeforeEntries", Owner::Missing, AccessList::Entries, {kOther, kDenyUser}, kOwner},
    {"ListMissing", Owner::User, AccessList::Missing, {}, kDACL},
    {"ListNull", Owner::User, AccessList::Null, {}, kDACL},
    {"ListEmpty", Owner::User, AccessList::Empty, {}, kDACL},
    {"EntriesButNone", Owner::User, AccessList::Entries, {}, kDACL},
    {"ListMissingIgnoresEntries", Owner::User, AccessList::Missing, {kUser}, kDACL},
    {"AnotherAccount", Owner::User, AccessList::Entries, {kUser, kSystem, kOther}, kGrants},
    {"InvalidSID", Owner::User, AccessList::Entries, {kUser, kInvalidSID}, kGrants},
    {"DenyEntry", Owner::User, AccessList::Entries, {kUser, kSystem, kDenyUser}, kUnsupported},
    {"DenyForAnotherAccount", Owner::User, AccessList::Entries, {kDenyOther}, kUnsupported},
    {"OtherBeforeDeny", Owner::User, AccessList::Entries, {kUser, kOther, kDenyUser}, kGrants},
    {"DenyBeforeOther", Owner::User, AccessList::Entries, {kUser, kDenyUser, kOther}, kUnsupported},
};

// The name generator reports each instance under its case's name, such as DenyEntry, so the names
// must be unique and made only of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, AccessRuleTest, ::testing::ValuesIn(kAccessCases),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

}  // namespace
}  // namespace molv::privatefile
