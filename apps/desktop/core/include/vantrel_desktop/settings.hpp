// The engine's two persisted switches, kept in "settings.json" in the application data
// directory. Only the engine loop reads and writes the file, never two calls at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "collector_contracts/error.hpp"
#include "vantrel_desktop/error.hpp"

namespace vantrel_desktop::settings {

struct Settings {
  bool syncing = false;     // automatic syncing is switched on
  bool backfilled = false;  // a cycle finished without a first or set-up error

  bool operator==(const Settings&) const = default;
};

// The file form: an object with both keys in this order, two-space indentation, four
// lines, no line break after the closing brace.
std::string to_file_text(const Settings& settings);

// The strict reader: one JSON object (or an array of at most two booleans, taken as
// syncing then backfilled) with only space, tab, LF and CR around it. "syncing" and
// "backfilled" must be booleans and may occur once; other keys are skipped but must
// hold well-formed JSON (a number beyond any float's range included); a missing key is
// false. Fails with the reader's message, line and column.
collector_contracts::error::Result<Settings, error::JsonError> parse(std::string_view text);

class SettingsFile {
 public:
  // Far above the four lines this system writes, and small enough to read at once.
  static constexpr std::uint64_t kMaxFileBytes = 64 * 1024;

  explicit SettingsFile(std::filesystem::path path) : path_(std::move(path)) {}

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

  // Reads the disk every time, following a link. A missing file gives the defaults and
  // creates nothing; anything but a regular file of at most kMaxFileBytes ("not a
  // regular file", "larger than N bytes") and any other read failure is an I/O error,
  // content that does not parse a JSON error.
  [[nodiscard]] collector_contracts::error::Result<Settings, error::DesktopError> load() const;
  // Writes a temporary file of its own beside the settings file, flushes it and renames
  // it over the settings file, so a crash leaves the old settings or the new ones. Any
  // failure is an I/O error and leaves the settings file as it was.
  [[nodiscard]] collector_contracts::error::Status<error::DesktopError> save(const Settings& settings) const;

 private:
  std::filesystem::path path_;
};

}  // namespace vantrel_desktop::settings
