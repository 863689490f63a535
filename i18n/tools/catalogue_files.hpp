// The one layout of the catalogue files and the bookkeeping that ties a
// Finnish text to the English text it translates.
//
// Both files are kept exactly as the JSON writer prints them (members in
// byte order, two-space indent, UTF-8 unescaped, a final line feed), so an
// edit is a diff of whole lines. A Finnish entry carries `src`, the start of
// the SHA-256 of the English text it was written from; once set it changes
// only when a translator says the Finnish text fits the new English text, so
// an English change leaves a stale stamp for the lint to find.
//
// Thread safety: no shared state.
#pragma once

#include <set>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace i18n::tools {

// First eight lowercase hex digits of the SHA-256 of `english` (UTF-8).
std::string source_stamp(std::string_view english);

// `text` parsed and printed in the files' layout; an error when it is not JSON.
base::Result<std::string> canonical_form(std::string_view text);

struct CatalogueTexts {
  std::string en;
  std::string fi;
};

// Both files in the layout, with every Finnish entry that has no `src` (or a
// null one) stamped from its English text, and the keys of `restamp` stamped
// anew. Refuses a Finnish key that English lacks and a key to restamp that
// Finnish lacks.
base::Result<CatalogueTexts> tidy_catalogues(const CatalogueTexts& in, const std::set<std::string>& restamp);

}  // namespace i18n::tools
