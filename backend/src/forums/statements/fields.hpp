// The typed fields of one stored `forumStatement`. Statements arrive from
// peers as well as from this user, so nothing about their content is
// trusted: a field of the wrong kind reads as empty or none, and reading
// never fails. For each name the first entry with that text key counts.
//
// A statement's key within a forum is (author, kind, subject, slot): the
// slot is the empty text for a score, the fallacy of an annotation and the
// label of every other kind. A statement without its slot value (a mark
// with only a note, an annotation without a fallacy) has no key and never
// stands for, or replaces, another.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/bytes.hpp"
#include "base/cbor.hpp"

namespace statements {

struct StatementFields {
  base::Id32 hash{};
  base::Bytes uid;                   // empty unless a byte string
  std::optional<base::Id32> forum;   // only a 32-byte byte string
  std::string kind;                  // empty unless a text
  std::string subject_type;          // `subjectType`, likewise
  std::optional<base::Id32> subject;
  std::optional<int64_t> score;      // an integer in range, or a float truncated and saturated
  std::optional<std::string> label;
  std::optional<std::string> fallacy;
  std::optional<std::string> note;
  bool withdrawn = false;            // only the boolean true
};

// The fields of the statement `doc` (a map) stored under `hash`.
StatementFields statement_fields(const base::Id32& hash, const cbor::CborValue& doc);

// The slot of a statement of `kind` with these label and fallacy; none when
// it has none.
std::optional<std::string> slot_of(std::string_view kind, const std::optional<std::string>& label,
                                   const std::optional<std::string>& fallacy);
inline std::optional<std::string> slot_of(const StatementFields& f) { return slot_of(f.kind, f.label, f.fallacy); }

}  // namespace statements
