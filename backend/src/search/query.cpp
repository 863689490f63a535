/*
 * Turns a page's search words and options into a match expression and a ranked SQL statement
 * without reading the rendered database. The option reader keeps only known type names; the plan
 * then caps the limit, checks the scope, tokenizes the query and builds both texts. The tokenizer
 * comes from the engine through a private in-memory connection, made on first use and shared under
 * a lock. Type names must have passed the option reader before they reach the statement, which
 * does not escape them.
 */
#include "search/query.hpp"

#include <sqlite3.h>

#include <climits>
#include <memory>
#include <mutex>

#include "search/fts.hpp"
#include "sorv-app-base/page_method.hpp"
#include "sorv-app-base/rpc_codes.hpp"

namespace search {

namespace {

// The engine's tokenizer interface as its public header declares it; only
// the members used here are named, the layout is the engine's.
struct Fts5Tokenizer;
using TokenCallback = int (*)(void* ctx, int flags, const char* token, int n, int start, int end);
// The engine copies its function pointers into this struct by position, so the order and
// signatures of the members must stay as they are.
struct Fts5TokenizerApi {
  int (*xCreate)(void*, const char** args, int n, Fts5Tokenizer** out);
  void (*xDelete)(Fts5Tokenizer*);
  int (*xTokenize)(Fts5Tokenizer*, void* ctx, int flags, const char* text, int n, TokenCallback cb);
};
struct Fts5Api {
  int iVersion;
  int (*xCreateTokenizer)(Fts5Api*, const char*, void*, Fts5TokenizerApi*, void (*)(void*));
  int (*xFindTokenizer)(Fts5Api*, const char* name, void** user, Fts5TokenizerApi* out);
};
// The two flags share a value but not a direction: this one is passed to xTokenize, the next one
// arrives in the callback's flags.
constexpr int kTokenizeQuery = 0x0001;
constexpr int kTokenColocated = 0x0001;

// The index's tokenizer on a connection of its own; made once and kept for
// the life of the process.
class QueryTokenizer {
 public:
  // The language guards this initialisation against concurrent first calls. A failed setup is kept
  // too: later splits return its recorded error and do not try again.
  static QueryTokenizer& instance() {
    static QueryTokenizer* made = new QueryTokenizer();
    return *made;
  }

  base::Result<std::vector<std::string>> split(std::string_view text) {
    std::lock_guard lk(lock_);
    if (!tokenizer_) return rpc::error(rpc::Code::Failed, "search: tokenizer: " + error_);
    std::vector<std::string> tokens;
    // The engine takes the length as an int; the cap keeps a huge query from turning into a
    // negative length.
    const int n = static_cast<int>(std::min<size_t>(text.size(), INT_MAX));
    const int rc = api_.xTokenize(tokenizer_, &tokens, kTokenizeQuery, text.data(), n,
                                  [](void* ctx, int flags, const char* token, int len, int, int) {
                                    // A colocated token is a synonym at the position of the one
                                    // before it; leaving it out keeps one token per position.
                                    // Returning anything but SQLITE_OK would stop the split.
                                    if (!(flags & kTokenColocated) && len > 0)
                                      static_cast<std::vector<std::string>*>(ctx)->emplace_back(token, len);
                                    return SQLITE_OK;
                                  });
    if (rc != SQLITE_OK) return rpc::error(rpc::Code::Failed, std::string("search: tokenizer: ") + sqlite3_errstr(rc));
    return tokens;
  }

 private:
  QueryTokenizer() {
    if (sqlite3_open_v2(":memory:", &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
      error_ = db_ ? sqlite3_errmsg(db_) : "out of memory";
      return;
    }
    Fts5Api* fts = nullptr;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, "SELECT fts5(?1)", -1, &st, nullptr) != SQLITE_OK) {
      error_ = sqlite3_errmsg(db_);
      return;
    }
    // Calling fts5() with a pointer bound under exactly this type name makes the engine store its
    // API address in `fts` during the step. A `fts` that is still null afterwards is the sign of
    // failure.
    sqlite3_bind_pointer(st, 1, static_cast<void*>(&fts), "fts5_api_ptr", nullptr);
    sqlite3_step(st);
    sqlite3_finalize(st);
    if (!fts) {
      error_ = "no full-text engine";
      return;
    }
    void* user = nullptr;
    if (fts->xFindTokenizer(fts, "unicode61", &user, &api_) != SQLITE_OK) {
      error_ = "no unicode61 tokenizer";
      return;
    }
    // The arguments `doc_fts` declares, so query and index fold alike.
    const char* args[] = {"remove_diacritics", "2"};
    if (api_.xCreate(user, args, 2, &tokenizer_) != SQLITE_OK) {
      // split tests for a null tokenizer to detect a failed setup, so the pointer is reset
      // whatever xCreate left in it.
      tokenizer_ = nullptr;
      error_ = "unicode61 refused its arguments";
    }
  }

  std::mutex lock_;
  sqlite3* db_ = nullptr;
  Fts5TokenizerApi api_{};
  Fts5Tokenizer* tokenizer_ = nullptr;
  std::string error_;
};

void append_hex(std::string& out, uint32_t cp) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string digits;
  do {
    digits.insert(digits.begin(), kDigits[cp & 0xf]);
    cp >>= 4;
  } while (cp);
  out += "\\u{" + digits + "}";
}

// One weight per column in table order: the two unindexed columns count nothing, and the title
// weighs five times the body. bm25 gives smaller numbers to better matches, so ascending order
// puts the best first.
constexpr const char* kRanking = "bm25(doc_fts, 0.0, 0.0, 5.0, 1.0)";
// The engine's trace shows continuation lines indented this far.
constexpr const char* kContinuation = "\n                      ";

}  // namespace

page::Options<Options> read_options() {
  page::Options<Options> options;
  options.entry = [](std::string_view name, const cbor::CborValue& value, Options& o) {
    if (name == "skip") {
      if (auto n = page::option_count(value, 0)) o.skip = *n;
    } else if (name == "limit") {
      if (auto n = page::option_count(value, kDefaultLimit)) o.limit = *n;
    } else if (name == "types") {
      const auto* list = value.as_array();
      if (!list) return;
      // A second `types` entry replaces the first one. Unknown names are dropped, and if none is
      // left the list is empty, which type_clause takes as no restriction.
      o.types.clear();
      for (const auto& item : *list) {
        const std::string* type = item.as_text();
        if (const IndexedType* known = type ? indexed_type(*type) : nullptr) o.types.emplace_back(known->type);
      }
    } else if (name == "scope") {
      if (const std::string* scope = value.as_text()) o.scope = *scope;
    }
  };
  return options;
}

std::string quote_scope(std::string_view scope) {
  std::string out = "\"";
  for (size_t i = 0; i < scope.size(); ++i) {
    const auto c = static_cast<unsigned char>(scope[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      default:
        break;
    }
    if (c < 0x20 || c == 0x7f) {
      append_hex(out, c);
    } else if (c == 0xc2 && i + 1 < scope.size() && static_cast<unsigned char>(scope[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(scope[i + 1]) <= 0x9f) {
      // U+0080..U+009F, the second block of control characters.
      append_hex(out, static_cast<unsigned char>(scope[++i]));
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out + "\"";
}

base::Result<std::vector<std::string>> query_tokens(std::string_view query) {
  return QueryTokenizer::instance().split(query);
}

// The query `Hello wor`, folded to hello and wor, gives "hello" "wor"*. The blank means AND to the
// engine, so a row needs the word hello and a word that starts with wor.
std::string match_expression(const std::vector<std::string>& tokens) {
  std::string out;
  for (size_t i = 0; i < tokens.size(); ++i) {
    if (i) out.push_back(' ');
    out.push_back('"');
    // The tokenizer never yields a quote; were one to appear, doubling it
    // keeps it inside its string.
    for (char c : tokens[i]) {
      if (c == '"') out.push_back('"');
      out.push_back(c);
    }
    out.push_back('"');
    if (i + 1 == tokens.size()) out.push_back('*');
  }
  return out;
}

// Names are quoted without escaping, so the caller must pass only names from the indexed-type
// table, as read_options does.
std::string type_clause(const std::vector<std::string>& types) {
  if (types.empty()) return "";
  std::string out = "AND doc_type IN (";
  for (size_t i = 0; i < types.size(); ++i) {
    if (i) out += ", ";
    out += "'" + types[i] + "'";
  }
  return out + ")";
}

std::string ranked_statement(const std::vector<std::string>& types) {
  return std::string("SELECT hash, doc_type FROM doc_fts") + kContinuation + "WHERE doc_fts MATCH ?1 " +
         type_clause(types) + kContinuation + "ORDER BY " + kRanking + " LIMIT ?2 OFFSET ?3";
}

page::Shape<page::Text, page::Options<Options>> search_shape() {
  return page::shape(page::Wording::shaped(kExpectedQuery), page::Text{}, read_options());
}

base::Result<std::optional<Plan>> plan_search(const std::string& query, Options o) {
  // A limit of 200 becomes 50. The scope is checked before the query is split, so a wrong scope is
  // refused even for an empty query.
  o.limit = std::min(o.limit, kMaxLimit);
  if (o.scope != "local")
    return rpc::error(rpc::Code::Malformed,
                      "search scope " + quote_scope(o.scope) + " not supported yet (only \"local\")");
  auto tokens = query_tokens(query);
  if (!tokens.ok()) return std::move(tokens).error();
  // A query such as `!!!` holds no token; ending here keeps an empty match expression from
  // reaching the engine.
  if (tokens.value().empty()) return std::optional<Plan>();
  Plan plan;
  plan.match = match_expression(tokens.value());
  plan.sql = ranked_statement(o.types);
  plan.limit = static_cast<int64_t>(o.limit);
  // A skip beyond the engine's integers would turn negative, which the
  // engine reads as no skip at all; the largest one skips everything.
  plan.offset = static_cast<int64_t>(std::min<uint64_t>(o.skip, INT64_MAX));
  return std::optional<Plan>(std::move(plan));
}

}  // namespace search
