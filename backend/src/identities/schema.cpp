/*
 * Builds the declaration of the profile document type: text fields with length limits, one file
 * field for the image, delete and edit rules that are both built from own_uid(), and a share
 * policy.
 */
#include "identities/schema.hpp"

#include "frame/schema_rules.hpp"

namespace identities {

using namespace frame::schema_rules;

SchemaDecl profile_schema() {
  // Field labels, placeholders and the share description are looked up through k, so changing a
  // field's name here also changes the names it asks k for.
  const Keys k("profile");
  SchemaDecl d = start("profile", k, "person");
  d.fields = {
      {"alias", text_field().max(64).label(k.field("alias")).placeholder(k.field("alias", "placeholder"))},
      {"firstname", text_field().max(64).label(k.field("firstname"))},
      {"lastname", text_field().max(64).label(k.field("lastname"))},
      {"status", text_field().max(256).label(k.field("status")).placeholder(k.field("status", "placeholder"))},
      {"brief", text_field().max(1024).label(k.field("brief"))},
      {"image", file_field(k.field("image"))},
  };
  d.delete_action = delete_rule(k, own_uid());
  d.rules.emplace("*", edit_rule(k, own_uid()));
  SharePolicyDecl share;
  share.public_license = schema::ShareLicense::Srl;
  share.description = k.text("share.description");
  d.share = share;
  return d;
}

}  // namespace identities
