// The collector's state directory and the connection record that binds it to an
// organisation ("connection.json"; the credential is kept in the keychain, not here).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "collector_contracts/error.hpp"
#include "collector_embedder/os_dirs.hpp"
#include "vantrel_platform/fd.hpp"

namespace collector_embedder::connection {

struct Connection {
  std::string org_id;
  std::string collector_id;
  std::string convex_url;
  std::string ingest_url;  // may be empty
  std::int64_t expires_at = 0;

  // The ingest endpoint this connection syncs to: the trimmed ingest_url, else the one
  // that belongs to convex_url.
  [[nodiscard]] collector_contracts::error::Result<std::string> sync_ingest_url() const;

  bool operator==(const Connection&) const = default;
};

// The strict reader and the two-space pretty writer of "connection.json".
[[nodiscard]] collector_contracts::error::Result<Connection> parse_connection(std::string_view text);
[[nodiscard]] std::string write_connection(const Connection& connection);

// Per-user state: nobody else may list the state directory nor read its files.
inline constexpr mode_t kPrivateDirMode = 0700;
inline constexpr mode_t kPrivateFileMode = 0600;
// A longer connection record is not one of ours.
inline constexpr std::uint64_t kMaxConnectionBytes = 1024 * 1024;

// Creates an empty file with kPrivateFileMode unless it exists (left untouched), so that
// a store opened on it later keeps those rights. Fails for a link, or anything not this
// user's, in its place.
collector_contracts::error::Status<> create_private_file(const std::filesystem::path& path);

// Removes a file; one that does not exist is success.
collector_contracts::error::Status<> remove_if_present(const std::filesystem::path& path);

struct Paths {
  std::filesystem::path root;

  // VANTREL_STATE_DIR as given, else "vantrel" in the OS config directory.
  static collector_contracts::error::Result<Paths> resolve();
  static collector_contracts::error::Result<Paths> resolve(os_dirs::Platform platform);

  [[nodiscard]] std::filesystem::path connection_file() const { return root / "connection.json"; }
  [[nodiscard]] std::filesystem::path scratch_dir() const { return root / "scratch"; }
  // The organisation's cursor database; touches nothing on disk.
  [[nodiscard]] std::filesystem::path cursor_db(std::string_view org_id) const;

  // Creates the state directory, every missing directory above it and its scratch
  // directory, all kPrivateDirMode, each through the one checked before it. An existing
  // one is used only when it is this user's, not a link, and no other user can write to
  // it, nor to any directory on the way (else "create state dir {}" with the directory
  // that failed, its owner, its mode and what to change, and nothing written); others'
  // rights to read or enter the state directory are taken away. An empty root is the
  // working directory, checked the same way but neither created nor narrowed.
  collector_contracts::error::Status<> ensure() const;
  // ensure(), and the state directory held open as it was checked, so that what is
  // reached through the descriptor is in that directory whatever is renamed into its
  // place later. Fails as ensure() fails.
  [[nodiscard]] collector_contracts::error::Result<vantrel_platform::fd::UniqueFd> open_state_dir() const;
  // Nothing when the file does not exist. Fails with a read error naming the path when
  // it is not a regular file (a FIFO never blocks) or is larger than kMaxConnectionBytes,
  // and, for an empty root, when the working directory fails ensure()'s check (nothing is
  // read from it then).
  [[nodiscard]] collector_contracts::error::Result<std::optional<Connection>> load_connection() const;
  // load_connection, with the file reached through `state_dir` (from open_state_dir)
  // rather than by name, and a link in its place refused (a read error) rather than followed.
  [[nodiscard]] collector_contracts::error::Result<std::optional<Connection>> load_connection_in(
      const vantrel_platform::fd::UniqueFd& state_dir) const;
  // Replaces the file whole, kPrivateFileMode: a crash leaves the old record or the new
  // one, never half of one.
  collector_contracts::error::Status<> save_connection(const Connection& connection) const;
  collector_contracts::error::Status<> clear_connection_only() const;
};

}  // namespace collector_embedder::connection
