// The catalogue reader and the language negotiation, open to the library's
// own tests.
#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "i18n/format.hpp"

namespace i18n {

// One parsed catalogue file. Only the messages' texts are used at run time.
struct LocaleFile {
  std::string name;
  std::map<std::string, std::string> glossary;
  std::map<std::string, std::string, std::less<>> messages;  // key -> text
};

// Tag -> catalogue, ordered by the tag's bytes.
using CatalogMap = std::map<std::string, LocaleFile, std::less<>>;

// One catalogue as built into the program: its tag and its JSON text.
struct BuiltinCatalogue {
  std::string_view tag;
  std::string_view text;
};

// The two catalogues compiled into the program, "en" then "fi".
std::span<const BuiltinCatalogue> builtin_catalogues();

// Reads one catalogue: a single JSON object with `name`, `messages` and an
// optional `glossary`, nothing but whitespace after it, no member given twice.
base::Result<LocaleFile> parse_catalogue(std::string_view text);

// Parses every entry; each one that fails adds one line
// "[i18n] {tag}.json: {fault}\n" to `errors` and is left out. Of two entries
// with the same tag the later one wins.
CatalogMap build_catalogues(std::span<const BuiltinCatalogue> table, std::string& errors);

// The tags to consult for `requested`, most specific first, among
// `available` (spelled as there), with "en" last when not already present.
std::vector<std::string> locale_candidates(std::string_view requested, const std::vector<std::string>& available);

// The catalogues `translate` consults, in order: (tag, catalogue).
using LocaleChain = std::vector<std::pair<std::string, const LocaleFile*>>;

// The candidates of `requested` that name a catalogue of `catalogs`.
LocaleChain negotiate_locale(std::string_view requested, const CatalogMap& catalogs);

// `translate` over a given chain: the first catalogue that has `key` decides,
// also when its text does not parse; the key itself when none has it.
std::string translate_in(const LocaleChain& chain, std::string_view key, std::span<const MessageArg> args);

}  // namespace i18n
