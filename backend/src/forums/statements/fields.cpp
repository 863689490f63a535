/*
 * Reads a statement document into typed fields and derives the slot that completes its key. Each
 * field is checked on its own, so one bad value empties that field and leaves the rest.
 */
#include "forums/statements/fields.hpp"

#include "forums/values.hpp"

namespace statements {

namespace {

using cbor::CborValue;

std::optional<std::string> text_of(const CborValue* v) {
  const std::string* t = v ? v->as_text() : nullptr;
  if (!t) return std::nullopt;
  return *t;
}

}  // namespace

StatementFields statement_fields(const base::Id32& hash, const CborValue& doc) {
  StatementFields f;
  f.hash = hash;
  if (const CborValue* uid = doc.get("uid"); uid && uid->as_bytes()) f.uid = *uid->as_bytes();
  f.forum = forums::id_of(doc.get("forum"));
  f.kind = text_of(doc.get("kind")).value_or("");
  f.subject_type = text_of(doc.get("subjectType")).value_or("");
  f.subject = forums::id_of(doc.get("subject"));
  if (const CborValue* score = doc.get("score")) f.score = forums::int64_of(*score);
  f.label = text_of(doc.get("label"));
  f.fallacy = text_of(doc.get("fallacy"));
  f.note = text_of(doc.get("note"));
  const CborValue* withdrawn = doc.get("withdrawn");
  const bool* flag = withdrawn ? withdrawn->as_bool() : nullptr;
  f.withdrawn = flag && *flag;
  return f;
}

std::optional<std::string> slot_of(std::string_view kind, const std::optional<std::string>& label,
                                   const std::optional<std::string>& fallacy) {
  // A score's slot is the empty text, not none, so it still has a key, one per author and subject.
  // Labels split further: marks "a" and "b" on one person are two keys. An annotation's label is
  // ignored here.
  if (kind == "score") return std::string();
  if (kind == "annotation") return fallacy;
  return label;
}

}  // namespace statements
