// The `search` arguments as the page sends them: arbitrary CBOR read as
// [query, opts?]. Whatever the query, the match expression is quoted tokens
// with no quote inside, the last a prefix; the type clause holds only names
// of the indexed-type table; limit and skip fit the engine's integers; a
// refusal is one of the method's own.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/cbor.hpp"
#include "search/fts.hpp"
#include "search/query.hpp"

namespace {

void check_match(std::string_view match) {
  if (match.empty()) __builtin_trap();
  size_t at = 0;
  while (true) {
    if (match[at] != '"') __builtin_trap();
    const size_t close = match.find('"', at + 1);
    if (close == std::string_view::npos || close == at + 1) __builtin_trap();
    at = close + 1;
    if (at == match.size()) __builtin_trap();  // the last token is a prefix
    if (match[at] == '*') {
      if (at + 1 != match.size()) __builtin_trap();
      return;
    }
    if (match[at] != ' ' || at + 1 >= match.size()) __builtin_trap();
    ++at;
  }
}

void check_types(const std::string& sql) {
  const std::string empty = search::ranked_statement({});
  const size_t split = empty.find("?1 ") + 3;
  if (sql.compare(0, split, empty, 0, split) != 0) __builtin_trap();
  const size_t tail = sql.size() - (empty.size() - split);
  if (sql.compare(tail, std::string::npos, empty, split) != 0) __builtin_trap();
  std::string_view clause = std::string_view(sql).substr(split, tail - split);
  if (clause.empty()) return;
  constexpr std::string_view kHead = "AND doc_type IN (";
  if (clause.substr(0, kHead.size()) != kHead || clause.back() != ')') __builtin_trap();
  clause = clause.substr(kHead.size(), clause.size() - kHead.size() - 1);
  while (true) {
    if (clause.empty() || clause.front() != '\'') __builtin_trap();
    const size_t close = clause.find('\'', 1);
    if (close == std::string_view::npos || !search::indexed_type(clause.substr(1, close - 1))) __builtin_trap();
    clause.remove_prefix(close + 1);
    if (clause.empty()) return;
    if (clause.substr(0, 2) != ", ") __builtin_trap();
    clause.remove_prefix(2);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  auto value = cbor::decode(base::ByteView(data, size));
  if (!value.ok()) return 0;
  auto read = search::search_shape().read(*value);
  auto plan = read.ok() ? search::plan_search(std::get<0>(read.value()), std::get<1>(read.value()))
                        : base::Result<std::optional<search::Plan>>(std::move(read).error());
  if (!plan.ok()) {
    const std::string& text = plan.error().text;
    if (plan.error().code != 400) __builtin_trap();
    if (text != "args must be array" && text != search::kExpectedQuery && text.rfind("search scope \"", 0) != 0)
      __builtin_trap();
    return 0;
  }
  if (!plan.value()) return 0;
  const search::Plan& p = *plan.value();
  check_match(p.match);
  check_types(p.sql);
  if (p.limit < 0 || p.limit > 50 || p.offset < 0) __builtin_trap();
  return 0;
}
