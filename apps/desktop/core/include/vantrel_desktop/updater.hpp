// The self-update's state as the tray, the window and the page see it.
#pragma once

#include <string>
#include <string_view>

namespace vantrel_desktop::updater {

struct UpdateStatus {
  enum class Kind { Idle, Checking, Installing, UpToDate, Failed };

  Kind kind = Kind::Idle;
  std::string version;  // Installing: the offered version; UpToDate: the running one; else empty

  static UpdateStatus idle() { return {}; }
  static UpdateStatus checking() { return {Kind::Checking, {}}; }
  static UpdateStatus installing(std::string version) { return {Kind::Installing, std::move(version)}; }
  static UpdateStatus up_to_date(std::string version) { return {Kind::UpToDate, std::move(version)}; }
  static UpdateStatus failed() { return {Kind::Failed, {}}; }

  bool operator==(const UpdateStatus&) const = default;
};

// "idle", "checking", "installing", "upToDate" or "failed".
std::string_view text(UpdateStatus::Kind kind);

// The compact JSON form: "status" first, then "version" for the two kinds that carry one.
// It is only ever written, never read back.
std::string to_json(const UpdateStatus& status);

}  // namespace vantrel_desktop::updater
