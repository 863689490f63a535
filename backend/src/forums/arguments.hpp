// The arguments of the forum methods: an array whose first element is a
// map of named fields. Each field takes the first entry of its name; a
// value of another kind counts as missing, and so does every field when the
// arguments are no such array. Nothing is refused while reading: each
// method answers 400 with its own text (one that begins "expected {") for
// the fields it needs and misses.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/bytes.hpp"
#include "base/cbor.hpp"
#include "sorv-app-base/page_method.hpp"

namespace forums {

struct Arguments {
  std::optional<base::Bytes> uid;
  // 32 bytes each.
  std::optional<base::Id32> key, license, post, reply_to, cross_of, hash, subject;
  std::optional<std::string> title, description, body, kind, subject_type, label, fallacy, note, share;
  // Numbers read by int64_of.
  std::optional<int64_t> score, limit, before;
  std::optional<cbor::CborValue::Array> subjects;
};

page::Shape<page::Fields<Arguments>> arguments_shape();

}  // namespace forums
