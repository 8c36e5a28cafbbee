// The one place where the shell starts a browser sign-in: one at a time, only when
// needed, with the endpoints from the environment or the built-in defaults; afterwards
// the previous organisation's credential is removed when the organisation changed and
// the saved connection is published.
#pragma once

#include <mutex>
#include <string>

#include "collector_contracts/error.hpp"
#include "vantrel_desktop/ports.hpp"
#include "vantrel_desktop/state.hpp"

namespace vantrel_desktop::connector {

// Success, or the text the window shows and the tray logs.
using SignInResult = collector_contracts::error::Status<std::string>;

inline constexpr std::string_view kInProgress = "a sign-in is already in progress";

class Connector {
 public:
  Connector(ports::ConnectionRecord& record, ports::Keychain& keychain, ports::SignIn& sign_in)
      : record_(record), keychain_(keychain), sign_in_(sign_in) {}
  Connector(const Connector&) = delete;
  Connector& operator=(const Connector&) = delete;

  // Blocks the calling thread for the whole sign-in (up to the sign-in's own timeout).
  // A second call while one runs fails at once with "a sign-in is already in progress"
  // and touches nothing. Unforced, it succeeds without a sign-in while a connection is
  // saved. A failed sign-in returns its error as one line ("top: cause: cause") and
  // changes nothing further; the lock is released on every path, exceptions included.
  // An endpoint override that is not https (http only to a loopback host) is refused.
  SignInResult login(const state::AppStateBus& bus, bool force);
  // Success at once when a connection is saved (without the lock), else an unforced
  // login.
  SignInResult ensure_connected(const state::AppStateBus& bus);

 private:
  SignInResult signed_in(const state::AppStateBus& bus);

  ports::ConnectionRecord& record_;
  ports::Keychain& keychain_;
  ports::SignIn& sign_in_;
  // Holding it is the right to sign in: it guards no data and is only ever try-locked,
  // so a second sign-in is refused instead of queueing.
  std::mutex running_;
};

// Whether a sign-in endpoint may be used: an https URL, or http to a loopback host
// (127.0.0.0/8, localhost, [::1]). Scheme and host compare without case.
bool is_allowed_endpoint(std::string_view url);

}  // namespace vantrel_desktop::connector
