/*
 * Looks up the effective user in the account databases and reads each account's primary group. One
 * function decides whether the user's group has no other member, and the other finds the first
 * account whose primary group differs. Both walk the whole password database with
 * setpwent/getpwent/endpwent.
 */
#include "vantrel_test/accounts.hpp"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <string>

namespace vantrel_test {

namespace {

struct Me {
  std::string name;
  gid_t group;
};

std::optional<Me> me() {
  const passwd* entry = ::getpwuid(::geteuid());
  if (entry == nullptr) return std::nullopt;
  // The name is copied, because the entry lives in storage that later lookups overwrite.
  return Me{entry->pw_name, entry->pw_gid};
}

}  // namespace

std::optional<gid_t> private_primary_group() {
  const auto user = me();
  if (!user) return std::nullopt;
  const group* listed = ::getgrgid(user->group);
  if (listed == nullptr) return std::nullopt;
  // Any listed member other than the user makes the group shared.
  for (char** member = listed->gr_mem; *member != nullptr; ++member) {
    if (user->name != *member) return std::nullopt;
  }
  bool shared = false;
  ::setpwent();
  // The loop runs to the end, so endpwent always follows a full pass.
  while (const passwd* entry = ::getpwent()) {
    shared = shared || (entry->pw_gid == user->group && user->name != entry->pw_name);
  }
  ::endpwent();
  if (shared) return std::nullopt;
  return user->group;
}

std::optional<gid_t> group_of_another_account() {
  const auto user = me();
  if (!user) return std::nullopt;
  std::optional<gid_t> found;
  ::setpwent();
  while (const passwd* entry = ::getpwent()) {
    // Takes the first account, in database order, that has another name and another primary group.
    if (!found && entry->pw_gid != user->group && user->name != entry->pw_name) found = entry->pw_gid;
  }
  ::endpwent();
  return found;
}

}  // namespace vantrel_test
