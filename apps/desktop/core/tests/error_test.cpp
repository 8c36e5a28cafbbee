/*
 * Checks what DesktopError shows for each of its kinds through display(), source() and debug(),
 * and the JSON that to_json writes for each UpdateStatus.
 */
#include "vantrel_desktop/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

#include "vantrel_desktop/updater.hpp"

namespace vantrel_desktop::error {
namespace {

// A plain message has no source; an I/O error made from an errno shows the system's text with the
// number appended as "(os error N)".
TEST(DesktopError, DisplayAndSourceOfEachKind) {
  const DesktopError message("could not resolve $HOME");
  EXPECT_EQ(message.kind(), DesktopError::Kind::Message);
  EXPECT_EQ(message.display(), "could not resolve $HOME");
  EXPECT_EQ(message.source(), std::nullopt);

  const DesktopError io = IoError::from_errno(ENOENT);
  EXPECT_EQ(io.kind(), DesktopError::Kind::Io);
  EXPECT_EQ(io.display(), "No such file or directory (os error 2)");
  EXPECT_EQ(io.source(), std::nullopt);

  // Built around another error: that error's text, and its cause as the source.
  const DesktopError wrapped = IoError{0, "upload refused", {"quota exceeded"}};
  EXPECT_EQ(wrapped.display(), "upload refused");
  EXPECT_EQ(wrapped.source(), "quota exceeded");

  // A JsonError appends "at line L column C" only when a position is given, and one that wraps an
  // IoError reports that error's cause as its own source.
  const DesktopError positioned = JsonError{"trailing characters", 2, 1, std::nullopt};
  EXPECT_EQ(positioned.display(), "trailing characters at line 2 column 1");
  EXPECT_EQ(positioned.source(), std::nullopt);
  const DesktopError bare = JsonError{"unexpected end", std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(bare.display(), "unexpected end");
  const DesktopError from_io =
      JsonError{"read failed", std::nullopt, std::nullopt, IoError{0, "eof", {"pipe"}}};
  EXPECT_EQ(from_io.source(), "pipe");
}

TEST(DesktopError, DebugForms) {
  const DesktopError message("say \"hi\"");
  EXPECT_EQ(message.debug(), R"(Message("say \"hi\""))");
  // The pretty form puts the payload on its own line, indented four spaces, with a trailing comma,
  // and keeps the same escaping as the compact form.
  EXPECT_EQ(message.debug(true), "Message(\n    \"say \\\"hi\\\"\",\n)");
  const DesktopError io = IoError::from_errno(ENOENT);
  // The Io form shows the numeric code and the bare system text, without the "(os error N)" suffix
  // that display() adds.
  EXPECT_EQ(io.debug(), R"(Io(IoError { code: 2, description: "No such file or directory" }))");
  const DesktopError json = JsonError{"bad", 1, 4, std::nullopt};
  EXPECT_EQ(json.debug(), R"(Json(JsonError { description: "bad", line: 1, column: 4 }))");
}

}  // namespace
}  // namespace vantrel_desktop::error

namespace vantrel_desktop::updater {
namespace {

// Each status gets a camelCase "status" key and adds "version" only for the states built with one;
// the last case checks that a quote in the version is escaped.
TEST(UpdateStatus, JsonForms) {
  const std::pair<UpdateStatus, std::string_view> cases[] = {
      {UpdateStatus::idle(), R"({"status":"idle"})"},
      {UpdateStatus::checking(), R"({"status":"checking"})"},
      {UpdateStatus::installing("0.2.0"), R"({"status":"installing","version":"0.2.0"})"},
      {UpdateStatus::up_to_date("0.1.25"), R"({"status":"upToDate","version":"0.1.25"})"},
      {UpdateStatus::failed(), R"({"status":"failed"})"},
      {UpdateStatus::installing("1\"2"), R"({"status":"installing","version":"1\"2"})"},
  };
  for (const auto& [status, json] : cases) EXPECT_EQ(to_json(status), json);
}

}  // namespace
}  // namespace vantrel_desktop::updater
