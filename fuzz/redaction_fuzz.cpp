// Free text through redaction and the classifiers. Must hold: nothing crashes, the redacted
// text (which facts carry) is valid UTF-8, and a secret planted between two copies of the
// input never survives redaction.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "collector_contracts/enums.hpp"
#include "collector_contracts/utf8.hpp"
#include "collector_parser/command.hpp"
#include "collector_parser/redaction.hpp"
#include "collector_parser/tool_signals.hpp"
#include "fuzz_support.hpp"

namespace {

namespace redaction = collector_parser::redaction;

// Each is recognised on its own, whatever stands before or after a line break.
constexpr std::string_view kSecrets[] = {
    "AKIAIOSFODNN7EXAMPLE",
    "ghp_0123456789abcdefghijklmnopqrstuvwxyzAB",
    "-----BEGIN RSA PRIVATE KEY-----",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto redacted = redaction::redact_field(text);
  vantrel_fuzz::require(collector_contracts::utf8::is_valid(redacted.text),
                        "redacted text is not valid UTF-8", redacted.text);

  auto words = collector_parser::command::classify_command(text);
  (void)redaction::redact_command_words(words, text);
  (void)collector_parser::tool_signals::classify_navigation(text);
  for (const auto status :
       {collector_contracts::enums::ToolStatus::Success, collector_contracts::enums::ToolStatus::Failure,
        collector_contracts::enums::ToolStatus::Unknown}) {
    (void)collector_parser::tool_signals::classify_tool_error(status, text);
  }

  // The input may hold a secret where no rule takes it (glued to a word, as in
  // "invaliAKIA..."), so the one planted is one the input does not hold.
  std::string_view secret;
  for (std::size_t i = 0; i < std::size(kSecrets) && secret.empty(); ++i) {
    const auto candidate = kSecrets[(size + i) % std::size(kSecrets)];
    if (text.find(candidate) == std::string_view::npos) secret = candidate;
  }
  if (secret.empty()) return 0;
  const std::string planted = std::string(text) + "\n" + std::string(secret) + "\n" + std::string(text);
  const auto result = redaction::redact_field(planted);
  vantrel_fuzz::require(result.text.find(secret) == std::string::npos, "planted secret survived redaction",
                        result.text);
  vantrel_fuzz::require(result.count > 0, "a planted secret was not counted");
  return 0;
}
