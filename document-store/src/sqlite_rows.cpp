// The store's values in SQL and back: filters as conditions over the
// documents table, the `signed` column's encoding, the row decoders and a
// document's JSON text.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/cbor.hpp"
#include "base/hex.hpp"
#include "document-store/json_bridge.hpp"
#include "document-store/sqlite.hpp"
#include "document-store/store.hpp"
#include "sqlite_rows.hpp"

namespace sqlite {

namespace {

using cbor::CborValue;
using store::DocumentRow;
using store::LogEntry;
using store::Signature;
using store::StoredDocument;
using store::TrashEntry;

// Low 64 bits of a CBOR integer as a signed 64-bit value.
int64_t low_bits(const CborValue::Integer& i) {
  // CBOR stores a negative integer as n with the value -1 - n, which is the bitwise complement in
  // two's complement: n = 4 gives -5. Values outside the signed 64-bit range wrap, so an unsigned
  // 2^64 - 1 becomes -1.
  return i.negative ? static_cast<int64_t>(~i.arg) : static_cast<int64_t>(i.arg);
}

// These names are real columns and go into the statement bare. Any other path is looked up inside
// the JSON text.
bool is_column(const std::string& path) { return path == "hash" || path == "luid" || path == "prev_edit"; }

// Paths and HasKey keys are written into the statement text (the
// expression indexes on `_type` and `parent.__buf` only match literal
// paths), so only field names may go there: ASCII letters, digits and `_`,
// segments joined by single dots. Anything else, whoever built the filter,
// never reaches SQL; its predicate matches nothing.
bool is_field_name(std::string_view s) {
  // The empty name is refused, which is what makes is_field_path reject a leading, trailing or
  // doubled dot.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}
bool is_field_path(std::string_view path) {
  while (true) {
    const size_t dot = path.find('.');
    // Without a dot, find returns npos and substr yields the rest of the path, so the last segment
    // is checked the same way. For "a." the second round sees an empty segment and returns false.
    if (!is_field_name(path.substr(0, dot))) return false;
    if (dot == std::string_view::npos) return true;
    path.remove_prefix(dot + 1);
  }
}

}  // namespace

// The JSON text of a stored document back to a Document; the two failure
// texts are the caller's prefixes.
base::Result<store::Document> parse_document(const std::string& text, const std::string& json_prefix,
                                             const std::string& map_prefix) {
  auto value = schema_validator::json_text_to_value(text);
  if (!value.ok()) return base::err(json_prefix + value.error().text());
  auto doc = store::Document::from_value(std::move(value).value());
  if (!doc.ok()) return base::err(map_prefix + doc.error().text());
  return std::move(doc).value();
}

// ---- Filters ------------------------------------------------------------------

std::pair<std::string, std::optional<SqlValue>> eq_clause(const std::string& path, const CborValue& value) {
  // The result is a condition and, if it has a question mark, the value for it. "0" without a
  // value is false for every row. A clause with a value must end in exactly " = ?", because
  // in_clause cuts that ending off. The columns hold blobs, so only byte strings can be compared
  // with them.
  if (is_column(path)) {
    if (const Bytes* b = value.as_bytes()) return {path + " = ?", SqlValue(*b)};
    return {"0", std::nullopt};
  }
  if (!is_field_path(path)) return {"0", std::nullopt};
  const std::string field = "json_extract(doc, '$." + path + "')";
  switch (value.kind()) {
    case CborValue::Kind::Integer:
      return {field + " = ?", SqlValue(low_bits(*value.as_integer()))};
    case CborValue::Kind::Bytes:
      // Byte strings lie in the JSON as an object with their hex text under `__buf`, so a path of
      // parent compares '$.parent.__buf' with hex text.
      return {"json_extract(doc, '$." + path + ".__buf') = ?", SqlValue(base::to_hex(*value.as_bytes()))};
    case CborValue::Kind::Text:
      return {field + " = ?", SqlValue(*value.as_text())};
    case CborValue::Kind::Bool:
      // SQLite's json_extract returns JSON true and false as 1 and 0, so the boolean is bound as a
      // number. It therefore matches a stored number 1 or 0 as well.
      return {field + " = ?", SqlValue(int64_t{*value.as_bool() ? 1 : 0})};
    default:
      return {"0", std::nullopt};
  }
}

namespace {

// `In`: every value is compared on its own terms (a byte string against the
// `__buf` text, a number against the number...). Values that cannot be
// compared on the path are left out; values sharing a left side share one
// IN list. No comparable value gives "0".
void in_clause(const store::FilterPredicate& p, Condition& out) {
  // A vector and not a map, so groups keep the order in which their left sides first appear, and
  // the same filter gives the same text.
  std::vector<std::pair<std::string, std::vector<SqlValue>>> groups;
  for (const auto& v : p.values) {
    auto [clause, param] = eq_clause(p.path, v);
    if (!param) continue;
    // The four characters are a space, the equals sign, a space and the question mark: "luid = ?"
    // becomes "luid".
    std::string left = clause.substr(0, clause.size() - 4);  // drop " = ?"
    auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == left; });
    if (it == groups.end()) {
      groups.emplace_back(std::move(left), std::vector<SqlValue>{});
      it = groups.end() - 1;
    }
    it->second.push_back(std::move(*param));
  }
  if (groups.empty()) {
    out.clause += "0";
    return;
  }
  std::vector<std::string> parts;
  for (auto& [left, params] : groups) {
    std::string marks;
    for (size_t i = 0; i < params.size(); ++i) marks += i == 0 ? "?" : ",?";
    // For a path x with the values 1, 2 and a byte string, the parts are json_extract(doc, '$.x')
    // IN (?,?) and json_extract(doc, '$.x.__buf') IN (?).
    parts.push_back(left + " IN (" + marks + ")");
    // The marks carry no numbers and are filled from left to right, so the values have to be added
    // group by group, in the order of the parts.
    for (auto& v : params) out.params.push_back(std::move(v));
  }
  if (parts.size() == 1) {
    out.clause += parts[0];
    return;
  }
  // where_clause joins predicates with AND, which binds tighter than OR, so the alternatives need
  // brackets of their own.
  out.clause += "(";
  for (size_t i = 0; i < parts.size(); ++i) out.clause += (i == 0 ? "" : " OR ") + parts[i];
  out.clause += ")";
}

}  // namespace

// Turns the predicates into one condition joined by AND. Each case must append its values in the
// order of its question marks, or later predicates would be bound to the wrong values. A filter
// without predicates gives an empty clause, which document_query_sql turns into a select without
// WHERE.
Condition where_clause(const store::Filter& filter) {
  using Kind = store::FilterPredicate::Kind;
  Condition out;
  bool first = true;
  for (const auto& p : filter.predicates) {
    if (!first) out.clause += " AND ";
    first = false;
    switch (p.kind) {
      case Kind::Eq: {
        auto [clause, param] = eq_clause(p.path, p.value);
        out.clause += clause;
        if (param) out.params.push_back(std::move(*param));
        break;
      }
      case Kind::IsNull:
        if (is_column(p.path)) {
          out.clause += p.path + " IS NULL";
        } else {
          // json_extract yields NULL both for a missing path and for a JSON null, so this matches
          // either.
          out.clause += is_field_path(p.path) ? "json_extract(doc, '$." + p.path + "') IS NULL" : "0";
        }
        break;
      case Kind::HasKey:
        // The key must be a single name without dots. A key that is present with a JSON null
        // counts as absent, the reverse of IsNull.
        out.clause += is_field_path(p.path) && is_field_name(p.key)
                          ? "json_extract(doc, '$." + p.path + "." + p.key + "') IS NOT NULL"
                          : "0";
        break;
      case Kind::In:
        in_clause(p, out);
        break;
    }
  }
  return out;
}

// The column order is the one read_document_row reads, so a change here must be made there too.
std::string document_query_sql(const Condition& condition, const std::string& suffix) {
  if (condition.clause.empty()) return "SELECT hash, doc, luid, prev_edit FROM _ds_documents" + suffix;
  return "SELECT hash, doc, luid, prev_edit FROM _ds_documents WHERE " + condition.clause + suffix;
}

// SQLite's LIMIT and OFFSET are signed 64-bit numbers, so larger values are cut to that maximum. A
// limit of UINT64_MAX then reads as 9223372036854775807, in effect no limit.
std::string page_suffix(uint64_t limit, uint64_t offset) {
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  return " ORDER BY rowid DESC LIMIT " + std::to_string(std::min(limit, kMax)) + " OFFSET " +
         std::to_string(std::min(offset, kMax));
}

// ---- Row codecs -----------------------------------------------------------------

base::Result<Bytes> encode_signed(const std::vector<Signature>& signatures) {
  CborValue::Array items;
  items.reserve(signatures.size());
  for (const auto& s : signatures) {
    CborValue::Map m;
    m.emplace_back(CborValue::text("uid"), CborValue::bytes(s.uid));
    m.emplace_back(CborValue::text("algo"), CborValue::text(s.algo));
    m.emplace_back(CborValue::text("sign"), CborValue::bytes(s.sign));
    // Absent optional fields are left out of the map instead of being written as null, and
    // decode_log_entry leaves them unset when it finds no such key.
    if (s.signer_id) m.emplace_back(CborValue::text("signerId"), CborValue::bytes(*s.signer_id));
    if (s.claim) m.emplace_back(CborValue::text("claim"), CborValue::bytes(*s.claim));
    items.push_back(CborValue::map(std::move(m)));
  }
  auto encoded = cbor::to_canonical_vec(CborValue::array(std::move(items)));
  if (!encoded.ok()) return base::err("encode signed: " + encoded.error().text);
  return std::move(encoded).value();
}

base::Result<LogEntry> decode_log_entry(LogRow row) {
  LogEntry e;
  QTRY(e.hash, to_id(row.hash));
  QTRY(e.prev, to_opt_id(row.prev));
  QTRY(e.root, to_id(row.root));
  // A missing column value leaves signed_ unset, while an encoded empty array gives an empty list.
  if (row.signed_) {
    auto value = cbor::decode(*row.signed_);
    if (!value.ok()) return base::err("decode signed: " + value.error().text);
    const auto* items = value->as_array();
    if (items == nullptr) return base::err("signed not array");
    std::vector<Signature> list;
    for (const auto& item : *items) {
      const auto* m = item.as_map();
      // Only the outer shape is strict. Items that are not maps are passed over, and a field with
      // an unknown name or the wrong type is ignored and keeps its default, so a Signature from
      // here may have empty fields.
      if (m == nullptr) continue;
      Signature s;
      for (const auto& [k, v] : *m) {
        const std::string* key = k.as_text();
        if (key == nullptr) continue;
        if (*key == "uid" && v.is_bytes()) s.uid = *v.as_bytes();
        else if (*key == "algo" && v.is_text()) s.algo = *v.as_text();
        else if (*key == "sign" && v.is_bytes()) s.sign = *v.as_bytes();
        else if (*key == "claim" && v.is_bytes()) s.claim = *v.as_bytes();
        else if (*key == "signerId" && v.is_bytes()) s.signer_id = *v.as_bytes();
      }
      list.push_back(std::move(s));
    }
    e.signed_ = std::move(list);
  }
  e.doc_type = std::move(row.doc_type);
  e.time = row.time;
  e.received_at = row.received_at;
  e.cbor = std::move(row.cbor);
  return e;
}

// Both parse failures carry the same "trash doc: " prefix, so the message does not tell bad JSON
// from JSON that makes no Document.
base::Result<TrashEntry> decode_trash_entry(TrashRow row) {
  TrashEntry e;
  QTRY(e.doc, parse_document(row.doc, "trash doc: ", "trash doc: "));
  QTRY(e.prev_edit, to_opt_id(row.prev_edit));
  QTRY(e.root, to_id(row.root));
  QTRY(e.grp, to_id(row.grp));
  e.luid = std::move(row.luid);
  e.doc_type = std::move(row.doc_type);
  e.deleted_by = std::move(row.deleted_by);
  e.deleted_at = row.deleted_at;
  return e;
}

// All three conversions must succeed before a row is built, so a bad hash, document or previous
// edit gives an error and not a half-filled row.
base::Result<DocumentRow> decode_document_row(DocumentRawRow row) {
  QTRY(Id32 hash, to_id(row.hash));
  QTRY(store::Document doc, parse_document(row.doc, "doc: ", "doc: "));
  QTRY(std::optional<Id32> prev, to_opt_id(row.prev_edit));
  return DocumentRow{hash, StoredDocument{std::move(doc), std::move(row.luid), prev}};
}

// Only the error type changes here. Callers add their own prefix, such as "doc to json: ".
base::Result<std::string> document_json_text(const CborValue& value) {
  auto text = schema_validator::value_to_json_text(value);
  if (!text.ok()) return base::err(text.error().text());
  return std::move(text).value();
}

}  // namespace sqlite
