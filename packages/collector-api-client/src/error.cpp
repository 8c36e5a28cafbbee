/*
 * Builds and reads IngestError values. Each factory sets the kind and stores one payload in data_:
 * a reason string, a shared UpgradeRequirement or a transport error. The accessors find that
 * payload by type and give an empty string or null when data_ holds another alternative. text()
 * and to_error() turn the error into a short user line or a contracts Error.
 */
#include "collector_api_client/error.hpp"

#include "collector_contracts/text.hpp"

namespace collector_api_client::error {

using collector_contracts::text::quoted_prefix;

IngestError IngestError::unauthorized(std::string reason) {
  IngestError e(IngestErrorKind::Unauthorized);
  e.data_ = std::move(reason);
  return e;
}

IngestError IngestError::upgrade_required(UpgradeRequirement requirement) {
  IngestError e(IngestErrorKind::UpgradeRequired);
  // Held through a shared pointer to const, so every copy of the error points at one requirement
  // that none of them can change.
  e.data_ = std::make_shared<const UpgradeRequirement>(std::move(requirement));
  return e;
}

IngestError IngestError::transport(collector_contracts::error::Error cause) {
  IngestError e(IngestErrorKind::Transport);
  e.data_ = std::move(cause);
  return e;
}

// Returns a reference to a static empty string when no reason is held, so the result stays valid
// for every kind.
const std::string& IngestError::reason() const {
  static const std::string kEmpty;
  const auto* reason = std::get_if<std::string>(&data_);
  return reason != nullptr ? *reason : kEmpty;
}

const UpgradeRequirement* IngestError::upgrade() const {
  const auto* held = std::get_if<std::shared_ptr<const UpgradeRequirement>>(&data_);
  return held != nullptr ? held->get() : nullptr;
}

const collector_contracts::error::Error* IngestError::transport_error() const {
  return std::get_if<collector_contracts::error::Error>(&data_);
}

std::string IngestError::text() const {
  switch (kind_) {
    case IngestErrorKind::Unauthorized:
      return "unauthorized: " + quoted_prefix(reason(), kQuotedReplyChars);
    case IngestErrorKind::PayloadTooLarge:
      return "payload too large";
    case IngestErrorKind::InvalidEnvelope:
      return "invalid envelope";
    case IngestErrorKind::UpgradeRequired: {
      const auto* requirement = upgrade();
      return "upgrade required: " +
             (requirement != nullptr ? quoted_prefix(requirement->detail, kQuotedReplyChars) : std::string());
    }
    case IngestErrorKind::RateLimited:
      return "rate limited";
    case IngestErrorKind::SessionClaimUnavailable:
      return "session claim unavailable";
    case IngestErrorKind::EnqueueFailed:
      return "enqueue failed";
    case IngestErrorKind::InternalServerError:
      return "internal server error";
    case IngestErrorKind::Transport: {
      // Only the carried error's own message: its causes may be long and are for logs.
      const auto* cause = transport_error();
      return "transport error: " + (cause != nullptr ? cause->message() : std::string());
    }
  }
  // Reached only for a kind value outside the enumerators listed above.
  return "internal server error";
}

// With a transport cause of two or more chain entries, rebuilds the chain: for {a, b, c} it starts
// from c, wraps it in b, and makes text() the outermost layer, since text() already carries the
// cause's message. With no cause or a shorter chain, the result is just text().
collector_contracts::error::Error to_error(const IngestError& error) {
  const auto* cause = error.transport_error();
  if (cause == nullptr || cause->chain().size() < 2) return collector_contracts::error::Error(error.text());
  const auto& chain = cause->chain();
  collector_contracts::error::Error out(chain.back());
  for (std::size_t i = chain.size() - 2; i > 0; --i) out = std::move(out).context(chain[i]);
  return std::move(out).context(error.text());
}

}  // namespace collector_api_client::error
