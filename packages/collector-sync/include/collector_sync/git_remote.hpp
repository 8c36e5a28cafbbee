// Remote URLs in the form the message facts carry: host/owner/repo.
#pragma once

#include <string>
#include <string_view>

namespace collector_sync::git_remote {

// "https://user:token@Host:8443/Team/App.git" -> "host/Team/App"; scp-like
// "git@host:team/app.git" -> "host/team/app". Credentials and ports are dropped. Empty
// when the URL names no host or no path (a local path, for one).
std::string normalize_git_remote(std::string_view url);

}  // namespace collector_sync::git_remote
