/*
 * Parses a release manifest given as JSON text into a Manifest for one target platform. `parse`
 * first checks that the text is UTF-8 and a JSON object. It then uses `members` to pick the four
 * known top-level keys and, inside `platforms`, only the entry named by `target`. The helper
 * functions turn each picked value into a required or optional string. Every failure returns an
 * error whose text is built by `invalid`, so all of them share one prefix, and keys that are not
 * asked for never cause an error.
 */
#include "vantrel_desktop/update/manifest.hpp"

#include <array>

#include "collector_contracts/json.hpp"
#include "collector_contracts/text.hpp"
#include "collector_contracts/utf8.hpp"
#include "vantrel_desktop/update/minisign.hpp"

namespace vantrel_desktop::update::manifest {

namespace cerr = collector_contracts::error;
namespace json = collector_contracts::json;
namespace text = collector_contracts::text;

namespace {

cerr::Error invalid(std::string problem) {
  return cerr::Error("invalid release manifest: " + std::move(problem));
}

// The members of `object` named in `keys`, by position; other keys are skipped and a
// key given twice is an error.
template <std::size_t N>
cerr::Result<std::array<const json::Value*, N>> members(const json::Object& object,
                                                        const std::array<std::string_view, N>& keys,
                                                        std::string_view where) {
  // A slot that is still null after the loop means the key is absent, which callers report as
  // missing or treat as unset.
  std::array<const json::Value*, N> out{};
  for (const auto& [key, value] : object) {
    for (std::size_t i = 0; i < N; ++i) {
      if (keys[i] != key) continue;
      if (out[i] != nullptr)
        return invalid("duplicate key `" + std::string(key) + "` in " + std::string(where));
      out[i] = &value;
    }
  }
  return out;
}

// Fails when the key is absent or its value is not a string, naming the key either way. An empty
// string is accepted here and left to the caller to judge.
cerr::Result<std::string> required_text(const json::Value* value, std::string_view name) {
  if (value == nullptr) return invalid("missing `" + std::string(name) + "`");
  const auto* s = value->if_string();
  if (s == nullptr) return invalid("`" + std::string(name) + "` is not a string");
  return std::string(*s);
}

cerr::Result<std::optional<std::string>> optional_text(const json::Value* value, std::string_view name) {
  // A JSON null counts the same as an absent key, so `"notes": null` gives an empty optional
  // rather than an error.
  if (value == nullptr || value->is_null()) return std::optional<std::string>();
  const auto* s = value->if_string();
  if (s == nullptr) return invalid("`" + std::string(name) + "` is not a string");
  return std::optional<std::string>(std::string(*s));
}

}  // namespace

cerr::Result<Manifest> parse(std::string_view text, std::string_view target) {
  if (!collector_contracts::utf8::is_valid(text)) return invalid("not UTF-8");
  json::Parser parser;
  const auto root = parser.parse(text);
  if (!root) return invalid("not JSON");
  const auto* object = root->if_object();
  if (object == nullptr) return invalid("not a JSON object");
  auto top = members<4>(*object, {"version", "notes", "pub_date", "platforms"}, "the manifest");
  if (!top) return std::move(top).error();
  const auto [version_value, notes_value, pub_date_value, platforms_value] = *top;

  Manifest out;
  auto version = required_text(version_value, "version");
  if (!version) return std::move(version).error();
  out.version = std::move(*version);
  // The text is kept in `version` exactly as written, and its parsed form is stored beside it.
  // semver::parse also accepts a leading "v".
  const auto parsed = semver::parse(out.version);
  if (!parsed) return invalid("`version` is not a semantic version: " + text::quoted_prefix(out.version));
  out.parsed_version = *parsed;
  auto notes = optional_text(notes_value, "notes");
  if (!notes) return std::move(notes).error();
  out.notes = std::move(*notes);
  auto pub_date = optional_text(pub_date_value, "pub_date");
  if (!pub_date) return std::move(pub_date).error();
  out.pub_date = std::move(*pub_date);

  if (platforms_value == nullptr) return invalid("missing `platforms`");
  const auto* platforms = platforms_value->if_object();
  if (platforms == nullptr) return invalid("`platforms` is not an object");
  // Only the target's key is looked up. A duplicate target key is therefore rejected, while
  // duplicates of other platform names pass unnoticed.
  auto entry_value = members<1>(*platforms, {target}, "`platforms`");
  if (!entry_value) return std::move(entry_value).error();
  if ((*entry_value)[0] == nullptr) return invalid("no package for " + std::string(target));
  const auto* entry = (*entry_value)[0]->if_object();
  if (entry == nullptr) return invalid("the entry for " + std::string(target) + " is not an object");
  auto fields = members<2>(*entry, {"url", "signature"}, std::string(target));
  if (!fields) return std::move(fields).error();
  auto url = required_text((*fields)[0], "url");
  if (!url) return std::move(url).error();
  if (url->empty()) return invalid("`url` is empty");
  out.url = std::move(*url);
  auto signature = required_text((*fields)[1], "signature");
  if (!signature) return std::move(signature).error();
  // The field holds base64 text, and what is stored is the decoded result. A length that is not a
  // multiple of four, or any non-canonical padding, is rejected.
  auto decoded = minisign::decode_base64(*signature);
  if (!decoded) return invalid("`signature` is not base64");
  out.signature_text = std::move(*decoded);
  return out;
}

}  // namespace vantrel_desktop::update::manifest
