// The updater facility the self-update runs on: build an updater, check the release
// manifest, download and install, restart. The real one is linux_facility.hpp; tests of
// the state machine use a fake.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "collector_contracts/error.hpp"

namespace vantrel_desktop::update {

// A newer version the release server offers, with what it takes to install it.
struct OfferedUpdate {
  std::string version;  // as the manifest writes it
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string url;
  std::string signature_text;  // minisign's four-line text
};

class Updater {
 public:
  virtual ~Updater() = default;

  // Fetches and reads the release manifest. Nothing when the offered version is not
  // newer than the running one; an error when the manifest cannot be fetched or read.
  virtual collector_contracts::error::Result<std::optional<OfferedUpdate>> check() = 0;

  // Downloads the package, verifies its signature and replaces the installed program
  // with it. On failure the installed program is exactly as it was.
  virtual collector_contracts::error::Status<> download_and_install(const OfferedUpdate& update) = 0;

  // Starts the installed program in place of this process. Returns only when that is
  // not possible, with the reason.
  virtual collector_contracts::error::Error restart() = 0;
};

class UpdaterFacility {
 public:
  virtual ~UpdaterFacility() = default;

  // An updater from the built-in configuration; fails when that cannot be used.
  virtual collector_contracts::error::Result<std::unique_ptr<Updater>> build() = 0;
};

}  // namespace vantrel_desktop::update
