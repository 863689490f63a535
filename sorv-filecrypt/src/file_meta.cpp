/*
 * Converts a file's metadata record to JSON text and back, refusing input that is malformed,
 * incomplete or wrongly typed.
 */
#include "sorv-filecrypt/file_meta.hpp"

#include <nlohmann/json.hpp>

#include <set>

namespace blobstore {

std::string file_meta_to_json(const FileMeta& meta) {
  // The ordered type keeps insertion order, so equal records give identical text.
  nlohmann::ordered_json j;
  j["hash"] = meta.hash;
  j["name"] = meta.name;
  j["type"] = meta.type;
  j["size"] = meta.size;
  return j.dump();
}

std::optional<FileMeta> parse_file_meta(std::string_view text) {
  // The JSON library keeps the last of repeated keys; a record that repeats
  // one is refused instead, so the top-level keys are watched while parsing.
  bool duplicate = false;
  std::set<std::string> seen;
  auto watch = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    // Depth 1 limits the check to the outer object; a repeated key inside a nested value does not
    // count.
    if (event == nlohmann::json::parse_event_t::key && depth == 1) {
      if (!seen.insert(parsed.get<std::string>()).second) duplicate = true;
    }
    return true;
  };
  nlohmann::json j = nlohmann::json::parse(text.begin(), text.end(), watch, /*allow_exceptions=*/false);
  // With exceptions off, malformed text comes back as a discarded value.
  if (j.is_discarded() || duplicate) return std::nullopt;

  const nlohmann::json *hash = nullptr, *name = nullptr, *type = nullptr, *size = nullptr;
  if (j.is_object()) {
    auto get = [&](const char* k) -> const nlohmann::json* {
      auto it = j.find(k);
      return it == j.end() ? nullptr : &*it;
    };
    hash = get("hash");
    name = get("name");
    type = get("type");
    size = get("size");
  } else if (j.is_array() && j.size() == 4) {
    // The array form is positional, in the order file_meta_to_json writes its keys.
    hash = &j[0];
    name = &j[1];
    type = &j[2];
    size = &j[3];
  } else {
    return std::nullopt;
  }
  if (!hash || !name || !type || !size) return std::nullopt;
  // The unsigned check refuses sizes such as -1 or 5.0. Unknown extra keys in an object are
  // ignored.
  if (!hash->is_string() || !name->is_string() || !type->is_string() || !size->is_number_unsigned())
    return std::nullopt;
  return FileMeta{hash->get<std::string>(), name->get<std::string>(), type->get<std::string>(),
                  size->get<uint64_t>()};
}

}  // namespace blobstore
