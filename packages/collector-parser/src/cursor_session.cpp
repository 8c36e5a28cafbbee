/*
 * Derives session fields from Cursor records. The composer id, model and start time come from the
 * first record alone. The repo hint is the longest run of leading directories shared by every
 * absolute path in the records' tool blocks.
 */
#include "collector_parser/cursor_session.hpp"

#include <algorithm>
#include <string_view>
#include <vector>

#include "collector_parser/cursor_records.hpp"

namespace collector_parser::cursor_session {

namespace json = collector_contracts::json;

namespace {

// The components before the last one, after trailing slashes went; empty components of
// doubled slashes stay, so n separators give n + 1 components.
std::vector<std::string_view> directory_components(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::vector<std::string_view> components;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      // The text after the last slash is always pushed, so pop_back below has an element to remove
      // even for an empty path.
      components.push_back(path.substr(start));
      break;
    }
    components.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  // Drops the last component, the file name: "/a/b/c.txt" gives "", "a", "b".
  components.pop_back();
  return components;
}

}  // namespace

CursorSessionFields cursor_session_fields(std::span<const json::Value> records) {
  CursorSessionFields fields;
  if (records.empty()) return fields;
  const json::Object* first = json::object(&records.front());
  // A first record that is not an object, or is an empty one, leaves every field unset.
  if (first == nullptr || first->empty()) return fields;
  const json::Value& record = records.front();
  fields.composer_id = std::string(json::text(json::get(record, "__composer_id")).value_or(""));
  const std::string_view model = json::text(json::get(record, "__model")).value_or("");
  // Only the literal model "default" is left out.
  if (model != "default") fields.model = std::string(model);
  fields.started_at_ms = json::integer(json::get(record, "__started_at"));
  return fields;
}

std::optional<std::string> cursor_repo_hint(std::span<const json::Value> records) {
  // Tool blocks own their paths; keep them alive while the prefix points into them.
  std::vector<std::string> paths;
  for (const json::Value& record : records) {
    auto block = cursor_records::tool_block(record);
    // Relative paths are skipped because they cannot share a root with the others.
    if (!block || !block->path || !block->path->starts_with('/')) continue;
    paths.push_back(std::move(*block->path));
  }
  if (paths.empty()) return std::nullopt;

  std::vector<std::string_view> prefix = directory_components(paths.front());
  // Once no component is shared, later paths cannot add any back.
  for (std::size_t i = 1; i < paths.size() && !prefix.empty(); ++i) {
    const std::vector<std::string_view> components = directory_components(paths[i]);
    const auto [mismatch, unused] =
        std::mismatch(prefix.begin(), prefix.end(), components.begin(), components.end());
    // Keeps only the leading components shared with this path: ["", "r", "src"] and ["", "r",
    // "lib"] leave ["", "r"].
    prefix.erase(mismatch, prefix.end());
  }
  const bool named = std::any_of(prefix.begin(), prefix.end(), [](std::string_view c) { return !c.empty(); });
  // A prefix made only of empty components, such as the bare root, names no directory.
  if (!named) return std::nullopt;
  std::string hint;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (i > 0) hint += '/';
    // The leading empty component of an absolute path gives the leading slash: ["", "r"] joins to
    // "/r".
    hint += prefix[i];
  }
  return hint;
}

}  // namespace collector_parser::cursor_session
