// The release manifest: what the release server offers for this machine's target.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "collector_contracts/error.hpp"
#include "vantrel_desktop/update/semver.hpp"

namespace vantrel_desktop::update::manifest {

// The one target this build installs: a single gzip-compressed executable.
inline constexpr std::string_view kTarget = "linux-x86_64";

struct Manifest {
  std::string version;  // as written in the manifest
  semver::Version parsed_version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string url;             // the package of `target`
  std::string signature_text;  // the minisign signature text, decoded from its base64
};

// Reads a manifest of the form
//   {"version":"0.2.0","notes":"…","pub_date":"…",
//    "platforms":{"linux-x86_64":{"url":"https://…","signature":"<base64>"}}}
// strictly: valid UTF-8, one JSON object, no key twice in any of these objects, each
// field of its type ("notes" and "pub_date" may be absent or null), a valid version, an
// entry for `target` with a non-empty url and a signature that is base64. Other keys and
// other targets are skipped. Fails with "invalid release manifest: …"; never logs.
collector_contracts::error::Result<Manifest> parse(std::string_view text, std::string_view target = kTarget);

}  // namespace vantrel_desktop::update::manifest
