// The built-in message catalogues (English and Finnish) and the process-wide
// interface language.
//
// The catalogues are compiled into the program and parsed on first use; one
// that does not parse is reported once on standard error and left out for
// the whole run. `translate` renders one key in the current language, falling
// back along the negotiated chain (Finnish, then English) and at last to the
// key itself; `translations` hands out the raw texts of one key in every
// catalogue (the document-type declarations keep them per language);
// `set_locale` and `current_locale` choose and report the language the
// backend writes its own texts in.
//
// Thread safety: every function may be called from any thread. The
// catalogues are built once under a one-time initialisation; the current
// language sits behind a reader-writer lock that `translate` holds shared
// until its text is complete, so a concurrent `set_locale` never mixes two
// languages into one result.
#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>

#include "i18n/format.hpp"

namespace i18n {

// `key` formatted with `args` in the first catalogue of the current chain
// that has it, with that catalogue's plural rules. A text that does not parse
// comes back unchanged; a key that no catalogue of the chain has comes back
// as itself. Never fails.
std::string translate(std::string_view key, std::span<const MessageArg> args = {});

// Locale tag -> the key's text in that catalogue, unformatted, in tag order.
// Empty when no catalogue has the key.
std::map<std::string, std::string> translations(std::string_view key);

// Makes the catalogues negotiated for `tag` current ("fi-FI" and "FI_fi"
// choose Finnish; anything without a match falls back to English).
void set_locale(std::string_view tag);

// The tag of the first current catalogue; "en" when none is loaded.
std::string current_locale();

}  // namespace i18n
