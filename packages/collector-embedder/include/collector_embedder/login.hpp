// Browser sign-in: binds the collector to an organisation through the backend site's
// authorize page and a one-shot HTTP callback on 127.0.0.1.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "collector_contracts/error.hpp"
#include "collector_embedder/connection.hpp"

namespace collector_embedder::login {

inline constexpr std::chrono::seconds kCallbackTimeout{300};

struct Options {
  // Asked once to show the authorize URL; whether a browser opened is not checked (the
  // URL is printed too). Empty: `open_in_browser`.
  std::function<void(const std::string& url)> open_browser;
  // How long the listener waits for the callback, on the monotonic clock.
  std::chrono::seconds timeout = kCallbackTimeout;
  // Where the two lines for the user go. Null: standard output.
  std::ostream* out = nullptr;
  // Told, at most once, that a connection was refused because the user owning it could
  // not be found; the text holds nothing of a request. Empty: a line on standard error.
  std::function<void(std::string_view message)> warn;
};

// Signs the collector in: listens on a fresh loopback port, prints the authorize URL and
// opens it, waits for the one callback that carries this sign-in's state, stores the
// Collector Credential in the keychain and the connection record (with `ingest` as its
// ingest URL) in the state directory, and only then shows the browser the success page.
// Returns the saved connection, or the first error: "bind loopback listener: {}",
// "login timed out after {}s", "login rejected: {}", "callback missing required fields",
// "callback expires_at not an integer", the context "wait for browser callback", or the
// error of the state directory, the keychain or the record. A request that is not the
// callback, or that lacks this sign-in's state, is answered 404 or 400 and the sign-in
// keeps waiting; a connection from another user's process (or one whose owner cannot be
// found) is closed unanswered and the sign-in keeps waiting too. Blocks the calling thread for up to the
// timeout plus the local writes. Never removes a credential or a record, and never logs or puts in an error
// text a request target, the query, the state or the secret.
[[nodiscard]] collector_contracts::error::Result<connection::Connection> run(std::string_view site,
                                                                             std::string_view ingest);
[[nodiscard]] collector_contracts::error::Result<connection::Connection> run(std::string_view site,
                                                                             std::string_view ingest,
                                                                             const Options& options);

// Opens the URL with the desktop's opener, as every opened link is
// (vantrel_platform::process::open_with_default_application): xdg-open found on the
// absolute entries of PATH only, the URL its one argument (no shell), in a session of
// its own, without VANTREL_COLLECTOR_SECRET in its environment and with none of our
// descriptors beyond /dev/null on 0-2. Does not wait for it; it is reaped in the
// background. Fails only when the program cannot be started.
collector_contracts::error::Status<> open_in_browser(const std::string& url);

// The pieces of the protocol, exposed for their tests.

// Every byte except ASCII letters, digits and "-._~" as "%XX" (upper-case hex).
[[nodiscard]] std::string percent_encode(std::string_view text);
// "{site without trailing '/'}/collector/authorize?redirect_uri={}&state={}".
[[nodiscard]] std::string authorize_url(std::string_view site, std::uint16_t port, std::string_view state);
// A form-encoded query: pairs split at '&', key and value at the first '=', '+' as a
// blank, percent escapes decoded (a broken escape stays as written), invalid UTF-8
// replaced; the last value of a repeated key wins.
[[nodiscard]] std::map<std::string, std::string> decode_query(std::string_view query);
// An optional '+' or '-', then one or more ASCII digits and nothing else, within int64.
[[nodiscard]] std::optional<std::int64_t> parse_expires_at(std::string_view text);
// 16 bytes of the OS random source as 32 lower-case hex digits.
[[nodiscard]] collector_contracts::error::Result<std::string> new_state();

}  // namespace collector_embedder::login
