/*
 * Declares the `readCursor` document type with its two required fields, which `cursor_document`
 * fills in when a mark creates one. Deleting and the `*` rule both rest on `own_uid()`, and the
 * labels come from one `Keys` object.
 */
#include "read_cursors/schema.hpp"

#include "frame/schema_rules.hpp"

namespace read_cursors {

using namespace frame::schema_rules;

SchemaDecl read_cursor_schema() {
  const Keys k("readCursor");
  SchemaDecl d = start("readCursor", k, "visibility");
  d.fields = {
      {"discussionHash", F(FieldKind::Hash).required().ref_doc("discussion").label(k.field("discussionHash"))},
      {"lastReadTime", F(FieldKind::Number)
                           .required()
                           .label(k.field("lastReadTime"))
                           .description(k.field("lastReadTime", "description"))},
  };
  d.delete_action = R(own_uid()).label(k.action("delete"));
  d.rules.emplace("*", R(own_uid()).label(k.action("edit")));
  d.share = private_share(k);
  return d;
}

}  // namespace read_cursors
