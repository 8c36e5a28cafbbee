// The error of the shell's own file and directory work (application data and logs
// directories, settings, launch at login, building the tray). It shows its inner text
// alone, so the caller's log line or message supplies the context.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace vantrel_platform::file {
struct FileError;
}  // namespace vantrel_platform::file

namespace vantrel_desktop::error {

// A failed system call, kept whole.
struct IoError {
  int code = 0;                     // errno; 0 when the error is not an operating-system one
  std::string description;          // strerror's text, or the error's own words
  std::vector<std::string> causes;  // what caused `description`, outermost first

  // From errno: the system's description and the code.
  static IoError from_errno(int code);
  // From a failed file operation of the platform: its code and its text.
  static IoError from_file(const vantrel_platform::file::FileError& error);
  // "description (os error N)", or the description alone without a code.
  [[nodiscard]] std::string display() const;
  bool operator==(const IoError&) const = default;
};

// A JSON reading or writing failure; line and column are 1-based, column 0 before any
// character of the line.
struct JsonError {
  std::string description;
  std::optional<std::size_t> line;
  std::optional<std::size_t> column;
  std::optional<IoError> io;  // when the JSON error came from a failed read or write

  // "description at line L column C", or the description alone without a position.
  [[nodiscard]] std::string display() const;
  bool operator==(const JsonError&) const = default;
};

class DesktopError {
 public:
  enum class Kind { Message, Io, Json };

  explicit DesktopError(std::string message) : data_(std::move(message)) {}
  DesktopError(IoError io) : data_(std::move(io)) {}        // NOLINT: converts like the error it wraps
  DesktopError(JsonError json) : data_(std::move(json)) {}  // NOLINT: converts like the error it wraps

  [[nodiscard]] Kind kind() const { return static_cast<Kind>(data_.index()); }
  [[nodiscard]] const std::string* if_message() const { return std::get_if<std::string>(&data_); }
  [[nodiscard]] const IoError* if_io() const { return std::get_if<IoError>(&data_); }
  [[nodiscard]] const JsonError* if_json() const { return std::get_if<JsonError>(&data_); }

  // The inner error's own text, without a prefix. Also the text conversion.
  [[nodiscard]] std::string display() const;
  // The next error of the chain: the wrapped error's own cause, never the wrapped error
  // itself (this value stands in its place).
  [[nodiscard]] std::optional<std::string> source() const;
  // `Message("text")`, `Io(...)` or `Json(...)`; `pretty` puts the inner value on its own
  // line, indented by four spaces and followed by a comma.
  [[nodiscard]] std::string debug(bool pretty = false) const;

  bool operator==(const DesktopError&) const = default;

 private:
  std::variant<std::string, IoError, JsonError> data_;
};

}  // namespace vantrel_desktop::error
