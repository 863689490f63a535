/*
 * Declares the fields of the two state documents, with labels and descriptions looked up through
 * keys made for each document type. Both functions take a common starting declaration, fill in the
 * fields and set the private share rule last. The free-form objects are declared without
 * properties, so this code puts no constraint on what they hold.
 */
#include "app_state/schema.hpp"

#include "frame/schema_rules.hpp"

namespace app_state {

using namespace frame::schema_rules;

namespace {

// A free-form object field with a label and a description.
FieldDecl described_object(const Keys& k, const std::string& name) {
  return F(FieldKind::Object).label(k.field(name)).description(k.field(name, "description"));
}

}  // namespace

SchemaDecl app_state_schema() {
  const Keys k("appState");
  SchemaDecl d = start("appState", k, "devices");
  // Only fields that app_state_genesis sets are required here; settings, groups and layers are
  // absent from a newly created document and must stay optional.
  d.fields = {
      {"v", F(FieldKind::Number).required().label(k.field("v")).description(k.field("v", "description"))},
      {"app", text_field().required().label(k.field("app")).description(k.field("app", "description"))},
      {"settings", described_object(k, "settings")},
      {"groups", described_object(k, "groups")},
      {"layers", described_object(k, "layers")},
  };
  d.share = private_share(k);
  return d;
}

SchemaDecl host_state_schema() {
  const Keys k("hostState");
  SchemaDecl d = start("hostState", k, "device");
  // Takes the text key, which differs from the property name: facts.type is labelled through
  // factsType. It holds k by reference and must not outlive this call.
  auto fact = [&](const char* key) { return text_field().label(k.field(key)).description(k.field(key, "description")); };
  d.fields = {
      {"v", F(FieldKind::Number).required().label(k.field("v")).description(k.field("v", "description"))},
      {"hid", F(FieldKind::Hash).required().label(k.field("hid")).description(k.field("hid", "description"))},
      {"facts", F(FieldKind::Object)
                    .label(k.field("facts"))
                    .description(k.field("facts", "description"))
                    .properties({{"type", fact("factsType")},
                                 {"os", fact("factsOs")},
                                 {"name", fact("factsName")},
                                 {"version", fact("factsVersion")}})},
      {"groups", described_object(k, "groups")},
      {"settings", described_object(k, "settings")},
      {"status", described_object(k, "status")},
  };
  d.share = private_share(k);
  return d;
}

}  // namespace app_state
