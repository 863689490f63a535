/*
 * Turns the embedded JSON texts into a map of catalogues and renders message keys from it along a
 * chain of languages. On first use `catalogs()` builds the map through `build_catalogues` and
 * `parse_catalogue`; it is constant from then on, so a chain can hold bare pointers into it.
 * `set_locale` negotiates a new chain and swaps it in under the exclusive lock, while `translate`
 * and `current_locale` read it under the shared one. `translations` reads only the constant map
 * and takes no lock.
 */
#include "i18n/catalog.hpp"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <set>
#include <shared_mutex>

#include <nlohmann/json.hpp>

#include "catalog_internal.hpp"

namespace i18n {

namespace {

using nlohmann::json;

// The reader's description without its "[json.exception.…] " prefix.
std::string reader_fault(const json::exception& e) {
  std::string_view what = e.what();
  if (!what.empty() && what.front() == '[') {
    if (auto close = what.find("] "); close != std::string_view::npos) what.remove_prefix(close + 2);
  }
  return std::string(what);
}

base::Result<std::map<std::string, std::string>> text_members(const json& obj, std::string_view what) {
  if (!obj.is_object()) return base::err(std::string(what) + " is not an object");
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : obj.items()) {
    if (!v.is_string()) return base::err(std::string(what) + " '" + k + "' is not a string");
    out.emplace(k, v.get<std::string>());
  }
  return out;
}

// A missing member and an explicit null both pass; only a value of another type is refused.
bool optional_text(const json& entry, const char* member) {
  auto it = entry.find(member);
  return it == entry.end() || it->is_string() || it->is_null();
}

}  // namespace

base::Result<LocaleFile> parse_catalogue(std::string_view text) {
  // The reader keeps the last of two equal members; a catalogue that names
  // one twice is ambiguous, so the first repeat is remembered and refused.
  std::vector<std::set<std::string>> open_objects;
  std::string repeated;
  // Runs during parsing and keeps one set of names per open object, so "text" may appear in many
  // messages, while {"a":1,"a":2} sets `repeated` to "a". A key event comes only inside an object,
  // so `back()` has a set to work on.
  auto watch = [&](int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start: open_objects.emplace_back(); break;
      case json::parse_event_t::object_end: open_objects.pop_back(); break;
      case json::parse_event_t::key:
        if (!open_objects.back().insert(parsed.get<std::string>()).second && repeated.empty())
          repeated = parsed.get<std::string>();
        break;
      default: break;
    }
    // Returning false would drop the value from the document.
    return true;
  };
  json doc;
  try {
    doc = json::parse(text.begin(), text.end(), watch);
  } catch (const json::exception& e) {
    return base::err(reader_fault(e));
  }
  // Reached only when the syntax is sound, so a syntax fault is reported in preference to a
  // repeated member.
  if (!repeated.empty()) return base::err("member '" + repeated + "' is given twice");
  if (!doc.is_object()) return base::err("the catalogue is not a JSON object");

  LocaleFile file;
  auto name = doc.find("name");
  if (name == doc.end() || !name->is_string()) return base::err("'name' is missing or not a string");
  file.name = name->get<std::string>();
  if (auto g = doc.find("glossary"); g != doc.end()) {
    auto glossary = text_members(*g, "glossary entry");
    if (!glossary.ok()) return glossary.error();
    file.glossary = std::move(glossary).value();
  }
  auto messages = doc.find("messages");
  if (messages == doc.end() || !messages->is_object()) return base::err("'messages' is missing or not an object");
  for (const auto& [key, entry] : messages->items()) {
    if (!entry.is_object()) return base::err("message '" + key + "' is not an object");
    auto t = entry.find("text");
    if (t == entry.end() || !t->is_string()) return base::err("message '" + key + "' has no text");
    // Both members are checked for type but not stored.
    if (!optional_text(entry, "note") || !optional_text(entry, "src"))
      return base::err("message '" + key + "' has a note or src that is not a string");
    file.messages.emplace(key, t->get<std::string>());
  }
  return file;
}

CatalogMap build_catalogues(std::span<const BuiltinCatalogue> table, std::string& errors) {
  std::vector<std::pair<std::string, LocaleFile>> kept;
  for (const auto& c : table) {
    auto parsed = parse_catalogue(c.text);
    if (!parsed.ok()) {
      errors += "[i18n] " + std::string(c.tag) + ".json: " + parsed.error().text + "\n";
      continue;
    }
    kept.emplace_back(std::string(c.tag), std::move(parsed).value());
  }
  // Stability matters: equal tags stay in table order, so the overwrite below leaves the later
  // one. An entry that failed to parse is not in `kept` and cannot displace an earlier good one.
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  CatalogMap map;
  for (auto& [tag, file] : kept) map.insert_or_assign(std::move(tag), std::move(file));
  return map;
}

std::vector<std::string> locale_candidates(std::string_view requested, const std::vector<std::string>& available) {
  std::string tag(requested);
  std::replace(tag.begin(), tag.end(), '_', '-');
  std::vector<std::string_view> parts;
  // Splits at each dash; "fi-FI" gives "fi" and "FI", and an empty tag gives one empty part. The
  // parts are views into `tag`, which must not change from here on.
  for (size_t start = 0;;) {
    size_t dash = tag.find('-', start);
    parts.push_back(std::string_view(tag).substr(start, dash == std::string::npos ? std::string::npos : dash - start));
    if (dash == std::string::npos) break;
    start = dash + 1;
  }
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  // Ignores case for ASCII letters only, whatever the C locale is.
  auto same = [&](std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
  };
  std::vector<std::string> out;
  for (size_t n = parts.size(); n >= 1; --n) {
    // The first n parts are a prefix of the normalised tag.
    size_t len = 0;
    // The extra 1 counts the dash before each later part: for "fi-FI" the length is 2+1+2=5 with
    // n=2, then 2 with n=1.
    for (size_t i = 0; i < n; ++i) len += parts[i].size() + (i > 0 ? 1 : 0);
    std::string_view prefix = std::string_view(tag).substr(0, len);
    for (const auto& a : available) {
      if (same(prefix, a)) {
        // Takes the spelling of `available`, because the lookup in `negotiate_locale` is
        // case-sensitive.
        out.push_back(a);
        break;
      }
    }
  }
  // With "en" and "fi" available, "fi_FI" yields fi, en, and "en-GB" yields just en. The tag is
  // added even when `available` lacks it; `negotiate_locale` then drops it.
  if (std::find(out.begin(), out.end(), "en") == out.end()) out.emplace_back("en");
  return out;
}

// The chain points into `catalogs`, so the map must outlive it and keep its entries.
LocaleChain negotiate_locale(std::string_view requested, const CatalogMap& catalogs) {
  std::vector<std::string> available;
  for (const auto& [tag, file] : catalogs) available.push_back(tag);
  LocaleChain chain;
  for (auto& tag : locale_candidates(requested, available)) {
    if (auto it = catalogs.find(tag); it != catalogs.end()) chain.emplace_back(std::move(tag), &it->second);
  }
  return chain;
}

std::string translate_in(const LocaleChain& chain, std::string_view key, std::span<const MessageArg> args) {
  for (const auto& [tag, file] : chain) {
    auto it = file->messages.find(key);
    if (it == file->messages.end()) continue;
    auto parts = parse_message(it->second);
    // A text that does not parse ends the search here; later catalogues are not tried.
    if (!parts.ok()) return it->second;
    std::string out;
    // `tag` belongs to the catalogue that supplied the text, so an English fallback under Finnish
    // gets English plural rules.
    format_message(*parts, args, tag, std::nullopt, out);
    return out;
  }
  return std::string(key);
}

namespace {

const CatalogMap& catalogs() {
  // The initialiser runs once even when several threads arrive together, which is why faults are
  // printed a single time.
  static const CatalogMap map = [] {
    std::string errors;
    CatalogMap m = build_catalogues(builtin_catalogues(), errors);
    if (!errors.empty()) {
      std::fputs(errors.c_str(), stderr);
      std::fflush(stderr);
    }
    return m;
  }();
  return map;
}

struct CurrentChain {
  std::shared_mutex lock;
  LocaleChain chain;
};

// English is current until `set_locale` is called. Calling `catalogs()` in the initialiser
// completes the map first, so it is also destroyed after the chain that points into it.
CurrentChain& current() {
  static CurrentChain c{{}, negotiate_locale("en", catalogs())};
  return c;
}

}  // namespace

std::string translate(std::string_view key, std::span<const MessageArg> args) {
  CurrentChain& c = current();
  // Held through formatting: the chain's tags and texts stay those of one
  // language for the whole call.
  std::shared_lock lk(c.lock);
  return translate_in(c.chain, key, args);
}

std::map<std::string, std::string> translations(std::string_view key) {
  std::map<std::string, std::string> out;
  for (const auto& [tag, file] : catalogs()) {
    if (auto it = file.messages.find(key); it != file.messages.end()) out.emplace(tag, it->second);
  }
  return out;
}

void set_locale(std::string_view tag) {
  // Negotiated before locking, so readers wait only for the swap.
  auto chain = negotiate_locale(tag, catalogs());
  CurrentChain& c = current();
  std::unique_lock lk(c.lock);
  c.chain = std::move(chain);
}

std::string current_locale() {
  CurrentChain& c = current();
  std::shared_lock lk(c.lock);
  // The chain is empty when neither the requested language nor English was loaded. The tag is
  // copied out while the lock is still held.
  return c.chain.empty() ? std::string("en") : c.chain.front().first;
}

}  // namespace i18n
