/*
 * Turns the desktop app's error kinds (a plain message, an OS-level IoError, and a JsonError that
 * may wrap an IoError) into text. display gives the user-facing line, source gives the first
 * recorded cause, and debug gives a structured dump. The helpers above it JSON-escape every string
 * field. The IoError factories build one from an errno value or from a platform file error.
 */
#include "vantrel_desktop/error.hpp"

#include <cstring>
#include <system_error>

#include "collector_contracts/json.hpp"
#include "vantrel_platform/file.hpp"

namespace vantrel_desktop::error {

namespace {

// JSON-escapes and double-quotes the text, so descriptions holding quotes or control characters
// stay on one unambiguous line of debug output.
std::string quoted(const std::string& text) {
  std::string out;
  collector_contracts::json::write_string(out, text);
  return out;
}

std::string debug_io(const IoError& io) {
  std::string out = "IoError { code: " + std::to_string(io.code) + ", description: " + quoted(io.description);
  if (!io.causes.empty()) {
    out += ", causes: [";
    // Causes are comma-separated, and the causes list is left out entirely when empty.
    for (std::size_t i = 0; i < io.causes.size(); ++i) out += (i ? ", " : "") + quoted(io.causes[i]);
    out += "]";
  }
  return out + " }";
}

std::string debug_json(const JsonError& json) {
  std::string out = "JsonError { description: " + quoted(json.description);
  if (json.line) out += ", line: " + std::to_string(*json.line);
  if (json.column) out += ", column: " + std::to_string(*json.column);
  if (json.io) out += ", io: " + debug_io(*json.io);
  return out + " }";
}

}  // namespace

// The description is the standard library's generic message for the errno code, and causes start
// empty.
IoError IoError::from_errno(int code) { return IoError{code, std::generic_category().message(code), {}}; }

IoError IoError::from_file(const vantrel_platform::file::FileError& error) {
  // A refusal's detail (the directory that failed and what mends it) leads its text.
  return IoError{error.code, error.detail.empty() ? error.message : error.detail + ": " + error.message, {}};
}

std::string IoError::display() const {
  // Code 0 carries no OS error number, so only the description shows; code 13, for example,
  // appends " (os error 13)".
  if (code == 0) return description;
  return description + " (os error " + std::to_string(code) + ")";
}

std::string JsonError::display() const {
  // A position is shown only when both the line and the column are known.
  if (!line || !column) return description;
  return description + " at line " + std::to_string(*line) + " column " + std::to_string(*column);
}

std::string DesktopError::display() const {
  if (const auto* message = if_message()) return *message;
  if (const auto* io = if_io()) return io->display();
  // Falls through to the json alternative when neither a message nor an io error is present.
  return if_json()->display();
}

std::optional<std::string> DesktopError::source() const {
  const IoError* io = if_io();
  // For a JSON error, the source comes from its wrapped IoError; a JSON error without one has no
  // source.
  if (const auto* json = if_json()) io = json->io ? &*json->io : nullptr;
  if (io == nullptr || io->causes.empty()) return std::nullopt;
  return io->causes.front();
}

std::string DesktopError::debug(bool pretty) const {
  std::string name;
  std::string inner;
  if (const auto* message = if_message()) {
    name = "Message";
    inner = quoted(*message);
  } else if (const auto* io = if_io()) {
    name = "Io";
    inner = debug_io(*io);
  } else {
    name = "Json";
    inner = debug_json(*if_json());
  }
  // The pretty form puts the inner dump on its own indented line, with a trailing comma.
  if (pretty) return name + "(\n    " + inner + ",\n)";
  return name + "(" + inner + ")";
}

}  // namespace vantrel_desktop::error
