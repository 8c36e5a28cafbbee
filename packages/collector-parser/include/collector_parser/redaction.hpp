// Redaction of the free-text fields of tool events.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "collector_parser/command.hpp"
#include "collector_parser/regex.hpp"

namespace collector_parser::redaction {

inline constexpr std::string_view kMarker = "[REDACTED]";

struct RedactionResult {
  std::string text;
  std::uint32_t count = 0;

  bool operator==(const RedactionResult&) const = default;
};

// Masks bearer credentials, home-directory user names, payment cards, e-mail addresses,
// social-security numbers, IPv4 addresses, telephone numbers and credential-named JSON
// string values; empties the whole text when it holds a secret that is not masked piece
// by piece. When the regular-expression engine fails on a text, the text is emptied and
// counted, so unredacted text never gets through. Invalid UTF-8 is read as U+FFFD.
RedactionResult redact_field(std::string_view text);

// Passes the program and subcommand words through `redact_field`; a word that
// redaction changes takes the redacted text, and the family takes the program's. A
// secret can also be recognisable only in its context (the password of a URL, the token
// after "Bearer"), so when redacting the whole `command` finds something, a word that
// its redacted text no longer shows verbatim is emptied. Returns what to add to the
// event's `dropped_sensitive` on top of the command excerpt's own count: only the
// secrets of a word that the redacted command still shows, so none is counted twice.
std::uint32_t redact_command_words(command::CommandClassification& words, std::string_view command);

// The pattern set, in the order it is applied, for tests and benchmarks.
struct PatternInfo {
  std::string_view name;
  std::string_view pattern;  // as written in the documentation of the pattern
  std::string_view engine;   // the equivalent form handed to the engine
};
std::span<const PatternInfo> patterns();

// Where `redact_field` tries pattern `index` of `patterns()` on `text` (nothing: everywhere),
// and the same redaction with every pattern tried everywhere; for tests and benchmarks.
regex::CandidateScan candidate_scan(std::size_t index, std::string_view text);
RedactionResult redact_field_plain(std::string_view text);

}  // namespace collector_parser::redaction
