#include "collector_embedder/login.hpp"

#include <openssl/crypto.h>
#include <sys/random.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <iostream>
#include <vector>

#include "collector_api_client/error.hpp"
#include "collector_contracts/text.hpp"
#include "collector_contracts/utf8.hpp"
#include "collector_embedder/keychain.hpp"
#include "login_listener.hpp"
#include "vantrel_platform/process.hpp"
#include "warn.hpp"

namespace collector_embedder::login {

namespace cerr = collector_contracts::error;
using collector_contracts::text::hex_digit_value;
using connection::Connection;

namespace {

constexpr std::string_view kConnectedPage =
    "<h2>Vantrel connected.</h2><p>You can close this tab and return to Vantrel.</p>";
constexpr std::string_view kFailedPage = "<h2>Login failed.</h2><p>Return to Vantrel for details.</p>";
constexpr std::size_t kStateBytes = 16;
constexpr std::string_view kHexDigits = "0123456789abcdef";
constexpr std::string_view kUpperHexDigits = "0123456789ABCDEF";

std::string decode_component(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      bytes += ' ';
      continue;
    }
    if (c == '%' && i + 2 < text.size() && hex_digit_value(text[i + 1]) >= 0 &&
        hex_digit_value(text[i + 2]) >= 0) {
      bytes += static_cast<char>(hex_digit_value(text[i + 1]) * 16 + hex_digit_value(text[i + 2]));
      i += 2;
      continue;
    }
    bytes += c;
  }
  return collector_contracts::utf8::lossy(bytes);
}

// Lengths first, then every byte, so the time taken does not show where a guess went wrong.
bool same_state(std::string_view given, std::string_view expected) {
  return given.size() == expected.size() && CRYPTO_memcmp(given.data(), expected.data(), given.size()) == 0;
}

// C0 controls, DEL and C1 controls. The secret ends up in an HTTP header of every upload; the
// other fields become the keychain account, the connection record and log lines.
bool has_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x20 || b == 0x7F) return true;
    if (b == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F) return true;
  }
  return false;
}

// The callback's values, present, not empty and free of control characters; anything else
// counts as missing.
const std::string* usable(const std::map<std::string, std::string>& fields, const char* key) {
  const auto it = fields.find(key);
  return it == fields.end() || it->second.empty() || has_control_character(it->second) ? nullptr
                                                                                       : &it->second;
}

cerr::Result<Connection> store(const std::string& secret, Connection record) {
  auto paths = connection::Paths::resolve();
  if (!paths.ok()) return std::move(paths).error();
  if (auto made = paths->ensure(); !made.ok()) return std::move(made).error();
  if (auto stored = keychain::store(record.org_id, secret); !stored.ok()) return std::move(stored).error();
  if (auto saved = paths->save_connection(record); !saved.ok()) return std::move(saved).error();
  return record;
}

class Callback {
 public:
  Callback(std::string_view state, std::string_view ingest) : state_(state), ingest_(ingest) {}

  listener::Answer operator()(std::string_view target) {
    const auto question = target.find('?');
    if (target.substr(0, question) != "/callback") return listener::empty_answer(404);
    const auto fields =
        decode_query(question == std::string_view::npos ? std::string_view() : target.substr(question + 1));
    // Until the state matches, nothing else in the request is looked at: anyone on this
    // machine can reach the port, only the browser of this sign-in knows the state.
    const auto state = fields.find("state");
    if (state == fields.end() || !same_state(state->second, state_)) return listener::empty_answer(404);

    // The backend's reason is quoted as the service's reply texts are: the request may
    // carry kilobytes of it, and the text goes whole into the log and the window.
    if (const auto error = fields.find("error"); error != fields.end()) {
      return refuse(cerr::Error("login rejected: " +
                                collector_contracts::text::quoted_prefix(
                                    error->second, collector_api_client::error::kQuotedReplyChars)));
    }
    const std::string* secret = usable(fields, "secret");
    const std::string* org_id = usable(fields, "org_id");
    const std::string* collector_id = usable(fields, "collector_id");
    const std::string* convex_url = usable(fields, "convex_url");
    const auto expires_at = fields.find("expires_at");
    if (secret == nullptr || org_id == nullptr || collector_id == nullptr || convex_url == nullptr ||
        expires_at == fields.end()) {
      return refuse(cerr::Error("callback missing required fields"));
    }
    const auto expiry = parse_expires_at(expires_at->second);
    if (!expiry) return refuse(cerr::Error("callback expires_at not an integer"));

    // Stored before the browser is told "connected", so it never says so for nothing.
    auto saved =
        store(*secret, Connection{*org_id, *collector_id, *convex_url, std::string(ingest_), *expiry});
    if (!saved.ok()) return refuse(std::move(saved).error());
    outcome_ = std::move(saved);
    return listener::Answer{200, listener::kHtml, kConnectedPage, true};
  }

  cerr::Result<Connection> take() && { return std::move(*outcome_); }

 private:
  listener::Answer refuse(cerr::Error error) {
    outcome_ = std::move(error);
    return listener::Answer{400, listener::kHtml, kFailedPage, true};
  }

  std::string_view state_;
  std::string_view ingest_;
  std::optional<cerr::Result<Connection>> outcome_;
};

}  // namespace

std::string percent_encode(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 3);
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    const bool keep = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~';
    if (keep) {
      out += c;
      continue;
    }
    out += '%';
    out += kUpperHexDigits[b >> 4];
    out += kUpperHexDigits[b & 0x0F];
  }
  return out;
}

std::string authorize_url(std::string_view site, std::uint16_t port, std::string_view state) {
  while (!site.empty() && site.back() == '/') site.remove_suffix(1);
  const std::string redirect = "http://127.0.0.1:" + std::to_string(port) + "/callback";
  return std::string(site) + "/collector/authorize?redirect_uri=" + percent_encode(redirect) +
         "&state=" + percent_encode(state);
}

std::map<std::string, std::string> decode_query(std::string_view query) {
  std::map<std::string, std::string> fields;
  while (true) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    if (!pair.empty()) {
      const auto eq = pair.find('=');
      const std::string_view value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
      fields.insert_or_assign(decode_component(pair.substr(0, eq)), decode_component(value));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return fields;
}

std::optional<std::int64_t> parse_expires_at(std::string_view text) {
  // One optional sign; from_chars takes a '-' but no '+', so a '+' is dropped first.
  const bool plus = !text.empty() && text.front() == '+';
  const std::string_view number = plus ? text.substr(1) : text;
  const std::string_view digits =
      !plus && !number.empty() && number.front() == '-' ? number.substr(1) : number;
  if (digits.empty()) return std::nullopt;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
  return value;
}

cerr::Result<std::string> new_state() {
  std::array<unsigned char, kStateBytes> bytes{};
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t n = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      return cerr::Error(std::strerror(errno)).context("read OS random source for the sign-in state");
    filled += static_cast<std::size_t>(n);
  }
  std::string hex;
  for (const unsigned char b : bytes) {
    hex += kHexDigits[b >> 4];
    hex += kHexDigits[b & 0x0F];
  }
  return hex;
}

cerr::Status<> open_in_browser(const std::string& url) {
  // The URL is one argument: it holds '&', which a shell would take as a command
  // separator. The opener may outlive the sign-in (it can wait for the browser), so it
  // is reaped on a thread of its own rather than by the sign-in.
  return vantrel_platform::process::open_with_default_application(url);
}

cerr::Result<Connection> run(std::string_view site, std::string_view ingest) {
  return run(site, ingest, Options{});
}

cerr::Result<Connection> run(std::string_view site, std::string_view ingest, const Options& options) {
  auto bound = listener::Listener::bind_loopback();
  if (!bound.ok()) return std::move(bound).error();
  auto state = new_state();
  if (!state.ok()) return std::move(state).error();
  const std::string url = authorize_url(site, bound->port(), *state);

  std::ostream& out = options.out != nullptr ? *options.out : std::cout;
  out << "Opening your browser to sign in...\n"
      << "If it doesn't open, visit:\n  " << url << "\n\n";
  out.flush();
  if (options.open_browser) {
    options.open_browser(url);
  } else {
    (void)open_in_browser(url);
  }

  const auto deadline = listener::Clock::now() + options.timeout;
  Callback callback(*state, ingest);
  const listener::Warn warn = [&](std::string_view message) { internal::tell(options.warn, message); };
  auto served = bound->serve(
      deadline, [&](std::string_view target) { return callback(target); }, warn);
  if (!served.ok()) return std::move(served).error();
  if (*served == listener::Served::kDeadline) {
    return cerr::Error("login timed out after " + std::to_string(options.timeout.count()) + "s");
  }
  return std::move(callback).take();
}

}  // namespace collector_embedder::login
