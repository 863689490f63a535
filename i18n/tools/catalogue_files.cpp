/*
 * Parses catalogue JSON and prints it back in one fixed layout, turning parse exceptions into
 * error results. Tidying works on parsed copies and prints them only after every check has passed,
 * so a refusal yields no partial output. Stamps are computed from the decoded English string, so
 * escaping it differently in the JSON leaves them unchanged.
 */
#include "catalogue_files.hpp"

#include <nlohmann/json.hpp>

#include "base/crypto.hpp"
#include "base/hex.hpp"

namespace i18n::tools {

namespace {

using nlohmann::json;

base::Result<json> read(std::string_view text, std::string_view what) {
  try {
    return json::parse(text.begin(), text.end());
  } catch (const json::exception& e) {
    return base::err(std::string(what) + ": " + e.what());
  }
}

std::string print(const json& doc) { return doc.dump(2, ' ', false) + "\n"; }

}  // namespace

std::string source_stamp(std::string_view english) {
  auto digest = base::sha256(base::ByteView(reinterpret_cast<const uint8_t*>(english.data()), english.size()));
  return base::to_hex(base::ByteView(digest.data(), 4));
}

base::Result<std::string> canonical_form(std::string_view text) {
  auto doc = read(text, "catalogue");
  if (!doc.ok()) return doc.error();
  return print(*doc);
}

base::Result<CatalogueTexts> tidy_catalogues(const CatalogueTexts& in, const std::set<std::string>& restamp) {
  auto en = read(in.en, "en.json");
  if (!en.ok()) return en.error();
  auto fi = read(in.fi, "fi.json");
  if (!fi.ok()) return fi.error();
  const json& en_messages = (*en)["messages"];
  json& fi_messages = (*fi)["messages"];
  if (!en_messages.is_object() || !fi_messages.is_object()) return base::err("a file has no 'messages' object");
  // Checked up front because the loop below visits only existing Finnish entries and would
  // silently pass over an unknown key.
  for (const auto& key : restamp) {
    if (!fi_messages.contains(key)) return base::err("fi.json: '" + key + "' has no Finnish text to restamp");
  }
  for (auto& [key, entry] : fi_messages.items()) {
    auto english = en_messages.find(key);
    if (english == en_messages.end() || !english->is_object() || !(*english)["text"].is_string())
      return base::err("fi.json: '" + key + "' has no English text");
    if (!entry.is_object()) return base::err("fi.json: '" + key + "' is not an object");
    auto src = entry.find("src");
    // The end test must come first, since `src` can't be dereferenced there. Adding a member
    // changes only this entry, not the object being iterated.
    if (src == entry.end() || src->is_null() || restamp.count(key))
      entry["src"] = source_stamp((*english)["text"].get<std::string>());
  }
  return CatalogueTexts{print(*en), print(*fi)};
}

}  // namespace i18n::tools
