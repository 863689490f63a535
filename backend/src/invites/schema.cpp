/*
 * Builds the declaration of the invite type: its fields with labels and limits, then the
 * permissions for deleting it and for its fields.
 */
#include "invites/schema.hpp"

#include "frame/schema_rules.hpp"

namespace invites {

using namespace frame::schema_rules;

SchemaDecl invite_schema() {
  const Keys k("invite");
  SchemaDecl d = start("invite", k, std::nullopt);
  d.fields = {
      {"context", F(FieldKind::Hash).required().label(k.field("context")).description(k.field("context", "description"))},
      {"contextType",
       text_field().required().label(k.field("contextType")).description(k.field("contextType", "description"))},
      {"contextName", text_field().label(k.field("contextName")).description(k.field("contextName", "description"))},
      {"invitee", F(FieldKind::Uid).required().label(k.field("invitee"))},
      {"status", F(FieldKind::Enum).values({"pending", "accepted", "declined"}).label(k.field("status"))},
      {"message", text_field().max(1024).label(k.field("message"))},
      {"profileHash", F(FieldKind::Hash).label(k.field("profileHash")).description(k.field("profileHash", "description"))},
  };
  d.delete_action = R(either({own_uid(), Permission::field("invitee")}));
  // Two fields have entries of their own that name the invitee field instead of own_uid. They are
  // the fields accepted_profile_hash reads from an edit, so the answer to an invitation is tied to
  // the invitee.
  d.rules.emplace("*", R(own_uid()));
  d.rules.emplace("status", R(Permission::field("invitee")));
  d.rules.emplace("profileHash", R(Permission::field("invitee")));
  return d;
}

}  // namespace invites
