// The real updater facility on Linux: the release manifest and the package over https
// (libcurl, TLS verified), minisign signatures checked with the built-in key, the
// installed executable replaced by an atomic rename, and a restart by exec.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "vantrel_desktop/update/facility.hpp"

namespace vantrel_desktop::update::linux_facility {

inline constexpr std::size_t kManifestCap = std::size_t{1} << 20;
// The compressed package as downloaded, and the executable it unpacks to.
inline constexpr std::size_t kPackageCap = std::size_t{128} << 20;
inline constexpr std::size_t kExecutableCap = std::size_t{512} << 20;

// How long the fetches may take in all. The manifest is a few hundred bytes.
inline constexpr std::chrono::milliseconds kManifestDeadline = std::chrono::seconds(30);
// A package at its cap still arrives over a slow but real line, 512 kbit/s (64 KiB/s:
// a poor mobile or an old ADSL line), in 2048 s; the rest of the 36 minutes is for name
// resolution, connecting, TLS and redirects.
inline constexpr std::size_t kSlowLineBytesPerSecond = std::size_t{64} << 10;
inline constexpr std::chrono::milliseconds kPackageDeadline = std::chrono::minutes(36);
static_assert(kPackageDeadline >= std::chrono::seconds(kPackageCap / kSlowLineBytesPerSecond + 60));
// A transfer that moves less than this for this long has stalled: any real line passes.
inline constexpr long kLowSpeedBytesPerSecond = 1024;
inline constexpr std::chrono::seconds kLowSpeedTime{30};

// The fetches' time limits.
struct Limits {
  std::chrono::milliseconds manifest_deadline = kManifestDeadline;
  std::chrono::milliseconds package_deadline = kPackageDeadline;
  long low_speed_bytes_per_second = kLowSpeedBytesPerSecond;
  std::chrono::seconds low_speed_time = kLowSpeedTime;
};

struct Options {
  std::string running_version;  // the application's package version
  // The installed program, as found when the application started; empty: the running
  // program's path when the updater is built.
  std::filesystem::path installed_path;
  // Runs just before the new program replaces this process: releases the single-instance
  // lock and socket (and anything else that must not outlive this program).
  std::function<void()> before_restart;
  // The product keeps the defaults; tests shorten them.
  Limits limits;

#ifdef VANTREL_UPDATE_TEST_SEAM
  // Test builds only: another endpoint and key, plain http to 127.0.0.1 besides https,
  // and an installed path other than the running program's.
  struct TestSeam {
    std::string endpoint;
    std::string public_key;
    std::filesystem::path installed_path;  // empty: Options::installed_path
  };
  std::optional<TestSeam> test_seam;
#endif
};

class LinuxUpdaterFacility : public UpdaterFacility {
 public:
  explicit LinuxUpdaterFacility(Options options) : options_(std::move(options)) {}

  // Fails when the endpoint is not an https URL, the key is not a minisign public key,
  // the running version is not a semantic version or the running program's path cannot
  // be found (it is taken here, before anything could replace the file).
  //
  // The updater it returns:
  // - check: GET of the manifest (HTTP 200 only, at most kManifestCap bytes within
  //   `limits.manifest_deadline`, redirects only to https), read strictly for the target
  //   linux-x86_64; nothing when its version is not strictly newer than the running one;
  //   an error for a package URL that is not https or a signature text that is not
  //   minisign's.
  // - download_and_install: fails at once with a clear text when the installed
  //   program's directory is not writable by this user (it never asks for more rights);
  //   otherwise downloads the package (at most kPackageCap bytes within
  //   `limits.package_deadline`) into a mkstemp file beside the installed program,
  //   verifies its signature over those exact bytes and its trusted comment against
  //   "version:<version> file:<last segment of the URL>" before anything is unpacked,
  //   gunzips it into a second mkstemp file, makes that executable, syncs it and renames
  //   it over the installed path. The running executable is never written in place; on
  //   every failure both temporary files are removed and the installed program is as it
  //   was.
  // - restart: calls `before_restart`, then executes the installed path taken at build
  //   (never /proc/self/exe) with the fixed argv {path}; returns only when that fails.
  // Both fetches also end, with an error, when they move less than
  // `limits.low_speed_bytes_per_second` for `limits.low_speed_time`; a deadline that
  // passes fails with "…: the release server did not send it within <deadline>". Error
  // texts quote outside values (versions, URLs, trusted comments) as
  // collector_contracts::text::quoted_prefix does.
  collector_contracts::error::Result<std::unique_ptr<Updater>> build() override;

 private:
  Options options_;
};

}  // namespace vantrel_desktop::update::linux_facility
