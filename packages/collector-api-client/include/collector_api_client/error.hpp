// The ingest client's error: its variants carry the texts users see in the status.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include "collector_contracts/error.hpp"

namespace collector_api_client::error {

// What a 426 reply asks for; "" where the reply left a field out.
struct UpgradeRequirement {
  std::string detail;
  std::string min_desktop_version;
  std::string min_parser_version;
};

// How many characters of the service's reason (401) or detail (426) the error's text
// quotes. A sentence stays whole; a reply up to the 1 MiB cap does not go whole into every
// log line and status that shows the error.
inline constexpr std::size_t kQuotedReplyChars = 200;

enum class IngestErrorKind : std::uint8_t {
  Unauthorized,
  PayloadTooLarge,
  InvalidEnvelope,
  UpgradeRequired,
  RateLimited,
  SessionClaimUnavailable,
  EnqueueFailed,
  InternalServerError,
  Transport,
};

class IngestError {
 public:
  // The variants without data.
  explicit IngestError(IngestErrorKind kind) : kind_(kind) {}

  static IngestError unauthorized(std::string reason);
  static IngestError upgrade_required(UpgradeRequirement requirement);
  static IngestError transport(collector_contracts::error::Error cause);
  static IngestError transport(std::string message) {
    return transport(collector_contracts::error::Error(std::move(message)));
  }

  [[nodiscard]] IngestErrorKind kind() const { return kind_; }
  // The reply's reason of Unauthorized, whole, else "".
  [[nodiscard]] const std::string& reason() const;
  // The requirement of UpgradeRequired, its texts whole, else nullptr.
  [[nodiscard]] const UpgradeRequirement* upgrade() const;
  // The carried error of Transport, else nullptr.
  [[nodiscard]] const collector_contracts::error::Error* transport_error() const;

  // The text the user sees. The service's reason or detail in it is quoted by
  // collector_contracts::text::quoted_prefix to kQuotedReplyChars characters.
  [[nodiscard]] std::string text() const;

 private:
  IngestErrorKind kind_;
  // The requirement is held out of line so that the error value stays small.
  std::variant<std::monostate, std::string, std::shared_ptr<const UpgradeRequirement>,
               collector_contracts::error::Error>
      data_;
};

// As a general error value: text() first; a transport error keeps its causes below it.
[[nodiscard]] collector_contracts::error::Error to_error(const IngestError& error);

}  // namespace collector_api_client::error
