/*
 * Binds the wire names of the forum methods' arguments to the members of Arguments, so that
 * methods receive typed optionals instead of CBOR.
 */
#include "forums/arguments.hpp"

#include "forums/values.hpp"

namespace forums {

page::Shape<page::Fields<Arguments>> arguments_shape() {
  page::Fields<Arguments> fields;
  // Passed for the three numeric fields so that floats are accepted too: a limit of 2.7 arrives as
  // 2.
  auto number = [](const cbor::CborValue& v) { return int64_of(v); };
  // The strings are what callers send and may differ from the member, as "replyTo" does from
  // reply_to; renaming a string breaks callers.
  fields.field("uid", &Arguments::uid)
      .field("key", &Arguments::key)
      .field("license", &Arguments::license)
      .field("post", &Arguments::post)
      .field("replyTo", &Arguments::reply_to)
      .field("crossOf", &Arguments::cross_of)
      .field("hash", &Arguments::hash)
      .field("subject", &Arguments::subject)
      .field("title", &Arguments::title)
      .field("description", &Arguments::description)
      .field("body", &Arguments::body)
      .field("kind", &Arguments::kind)
      .field("subjectType", &Arguments::subject_type)
      .field("label", &Arguments::label)
      .field("fallacy", &Arguments::fallacy)
      .field("note", &Arguments::note)
      .field("share", &Arguments::share)
      .field("score", &Arguments::score, number)
      .field("limit", &Arguments::limit, number)
      .field("before", &Arguments::before, number)
      .field("subjects", &Arguments::subjects);
  return page::shape(page::Wording::none(), std::move(fields));
}

}  // namespace forums
