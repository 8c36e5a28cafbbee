// The enumerations of the fact records and their wire texts.
#pragma once

#include <cstdint>
#include <string_view>

namespace collector_contracts::enums {

// The order is also the order in which a sync cycle visits the sources.
enum class AgentSource : std::uint8_t { Claude = 0, Codex = 1, Cursor = 2 };

// Apart from AgentSource, these enumerators take implicit values from 0 in declared order, so
// inserting or reordering one changes the stored one-byte numbers.
enum class Role : std::uint8_t { User, Assistant, System, Tool, Other };
enum class TokenCoverage : std::uint8_t { Full, Partial, Missing };
enum class CacheCoverage : std::uint8_t { Full, Missing };
enum class ToolStatus : std::uint8_t { Success, Failure, Unknown };
enum class ErrorCategory : std::uint8_t {
  Unknown,
  MissingFile,
  ReadDirectory,
  EditBeforeRead,
  StaleFileBeforeEdit,
  ExternalSchemaValidation,
  RuntimeEnvMismatch,
  ToolInputValidation,
  HumanOrPolicyRejection,
  WrongToolName,
  OversizedRead,
  Other,
};
enum class ErrorCategoryCoverage : std::uint8_t { NotApplicable, Classified, Unknown };
// None is the first enumerator, so a value-initialized NavigationKind is None.
enum class NavigationKind : std::uint8_t { None, Search, FileRead, DirectoryList, DirectoryChange };
enum class NavigationHintCoverage : std::uint8_t { NotApplicable, Structured, Unknown };
enum class FileOperation : std::uint8_t { Read, Write, Edit, Create, Delete, Rename, Other };
enum class CapabilityKind : std::uint8_t { BaseInstructions, DynamicTools, McpServers, Other };
enum class Confidence : std::uint8_t { High, Medium, Low };
enum class Evidence : std::uint8_t { AssistantText, ToolOutput, TranscriptRecord };

// Each enumeration has exactly one text overload for its wire text, so a new enumeration needs a
// new overload beside these.
std::string_view text(AgentSource value);
std::string_view text(Role value);
std::string_view text(TokenCoverage value);
std::string_view text(CacheCoverage value);
std::string_view text(ToolStatus value);
std::string_view text(ErrorCategory value);
std::string_view text(ErrorCategoryCoverage value);
std::string_view text(NavigationKind value);
std::string_view text(NavigationHintCoverage value);
std::string_view text(FileOperation value);
std::string_view text(CapabilityKind value);
std::string_view text(Confidence value);
std::string_view text(Evidence value);

// Lists every AgentSource in enumerator order, which is also the sync visiting order, so a loop
// over it visits Claude, Codex, then Cursor; a new source has to be added here as well as to the
// enum.
inline constexpr AgentSource kAllSources[] = {AgentSource::Claude, AgentSource::Codex, AgentSource::Cursor};

}  // namespace collector_contracts::enums
