/*
 * Declares what a card holds: `ref`, `refType`, `title` and `standard` must be present and the
 * other fields may be left out, each text carries its own length limit, and the labels are looked
 * up through keys made for `card`.
 */
#include "cards/schema.hpp"

#include "frame/schema_rules.hpp"

namespace cards {

using namespace frame::schema_rules;

SchemaDecl card_schema() {
  const Keys k("card");
  SchemaDecl d = start("card", k, "card");
  d.fields = {
      {"ref", F(FieldKind::Hash).required().label(k.field("ref"))},
      {"refType", text_field().required().max(64).label(k.field("refType"))},
      {"parentRef", F(FieldKind::Hash).label(k.field("parentRef"))},
      {"title", text_field().required().max(256).label(k.field("title"))},
      {"summary", text_field().max(1024).label(k.field("summary"))},
      {"tags", F(FieldKind::Array).label(k.field("tags")).items(text_field().max(64))},
      {"poster", file_field(k.field("poster"))},
      {"duration", F(FieldKind::Number).label(k.field("duration"))},
      {"standard", text_field().required().max(32).label(k.field("standard"))},
  };
  return d;
}

}  // namespace cards
