// What a `search` call asks for, before any database is touched: its
// options read from the page's arguments, the query split into the words
// the full-text index holds, and the match expression and ranked statement
// built from them.
//
// The query is the page's text and never becomes SQL: it is split by the
// index's own tokenizer (unicode61, diacritics removed), so query and index
// fold words alike, and each token is written into the match expression as
// a quoted string, so no query can change that expression's syntax. The
// expression is bound as a parameter. Only type names from the indexed-type
// table reach the statement text.
//
// Thread safety: everything here may be called from any thread. Splitting
// a query uses an in-memory connection of this module's own under its own
// lock, so it never waits for `rendered.db`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cbor.hpp"
#include "base/result.hpp"
#include "sorv-app-base/page_method.hpp"

namespace search {

inline constexpr uint64_t kDefaultLimit = 20;
inline constexpr uint64_t kMaxLimit = 50;

struct Options {
  uint64_t skip = 0;
  uint64_t limit = kDefaultLimit;
  // Indexed type names, in the caller's order, repeats kept.
  std::vector<std::string> types;
  std::string scope = "local";
};

// The options map, entry by entry (a later entry of a key wins); anything
// that is not a map, and any malformed value, falls back to the defaults.
// Never refused; the plan caps the limit.
page::Options<Options> read_options();

// The scope as a quoted string: `"` and `\` get a backslash; tab, line feed
// and carriage return are \t, \n, \r; other control characters \u{hex}.
std::string quote_scope(std::string_view scope);

// The tokenizer's folded tokens of `query`, in order; the engine's text when
// the tokenizer cannot be had.
base::Result<std::vector<std::string>> query_tokens(std::string_view query);

// Every token quoted, the last one also a prefix, joined by single spaces.
std::string match_expression(const std::vector<std::string>& tokens);

// "AND doc_type IN ('a', 'b')", or empty for no type.
std::string type_clause(const std::vector<std::string>& types);

// The ranked statement over `doc_fts` for these types: ?1 the match
// expression, ?2 the limit, ?3 the skip.
std::string ranked_statement(const std::vector<std::string>& types);

// A search ready to run.
struct Plan {
  std::string match;
  std::string sql;
  int64_t limit = 0;
  int64_t offset = 0;
};

inline constexpr const char* kExpectedQuery = "expected [query: string, opts?]";

// [query, opts?]: 400 "args must be array" or kExpectedQuery.
page::Shape<page::Text, page::Options<Options>> search_shape();

// The call's query and options to a plan: 400 for a scope other than
// "local"; none when the query holds no token (the answer is an empty list).
base::Result<std::optional<Plan>> plan_search(const std::string& query, Options options);

}  // namespace search
