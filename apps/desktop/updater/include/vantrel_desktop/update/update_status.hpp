// The state of the self-update as the tray, the window and the page see it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace vantrel_desktop::update {

// Exactly one of five variants; only Installing and UpToDate carry a version.
class UpdateStatus {
 public:
  enum class Kind : std::uint8_t { Idle, Checking, Installing, UpToDate, Failed };

  UpdateStatus() = default;  // Idle
  static UpdateStatus idle() { return UpdateStatus(Kind::Idle, {}); }
  static UpdateStatus checking() { return UpdateStatus(Kind::Checking, {}); }
  // `version`: the offered version.
  static UpdateStatus installing(std::string version) {
    return UpdateStatus(Kind::Installing, std::move(version));
  }
  // `version`: the running version.
  static UpdateStatus up_to_date(std::string version) {
    return UpdateStatus(Kind::UpToDate, std::move(version));
  }
  static UpdateStatus failed() { return UpdateStatus(Kind::Failed, {}); }

  [[nodiscard]] Kind kind() const { return kind_; }
  // The carried version; empty for the variants that carry none.
  [[nodiscard]] const std::string& version() const { return version_; }

  bool operator==(const UpdateStatus&) const = default;

 private:
  UpdateStatus(Kind kind, std::string version) : kind_(kind), version_(std::move(version)) {}

  Kind kind_ = Kind::Idle;
  std::string version_;
};

// "idle", "checking", "installing", "upToDate" or "failed".
std::string_view status_text(UpdateStatus::Kind kind);

// The compact JSON form: {"status":…} and, for Installing and UpToDate, then "version".
std::string to_json(const UpdateStatus& status);

}  // namespace vantrel_desktop::update
