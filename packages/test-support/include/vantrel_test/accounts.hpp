// Groups that tests of group-writable directories need, looked up in the system's account
// databases as they are (nothing is added to them).
#pragma once

#include <sys/types.h>

#include <optional>

namespace vantrel_test {

// The effective user's primary group when nobody else is in it: no other member listed
// and no other account with it as primary group; nothing otherwise.
std::optional<gid_t> private_primary_group();

// The primary group of another account that is not the effective user's primary group,
// so one that others are in; nothing when there is none.
std::optional<gid_t> group_of_another_account();

}  // namespace vantrel_test
