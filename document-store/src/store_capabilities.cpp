// A type's capabilities and field descriptions as the schema methods answer
// them.
#include "schema_validator.hpp"
#include "schema_values.hpp"
#include "document-store/schema_answers.hpp"
#include "document-store/store.hpp"
#include "validator.hpp"

namespace schema {

using cbor::CborValue;

namespace {

// Appends without looking for an existing key, so a caller must put each key at most once per map.
// Entries stay in the order they were put.
void put(CborValue::Map& m, const char* key, CborValue v) { m.emplace_back(CborValue::text(key), std::move(v)); }

}  // namespace

// One entry per tag, in the iteration order of the label map. An empty map gives an empty CBOR
// map, not null.
CborValue texts_value(const LabelMap& texts) {
  CborValue::Map m;
  for (const auto& [tag, text] : texts) m.emplace_back(CborValue::text(tag), CborValue::text(text));
  return CborValue::map(std::move(m));
}

// Lends the declaration's three texts to the TypeMeta overload, so a schema and a capability
// answer label a type in the same form.
CborValue ui_label_value(const SchemaDecl& decl) {
  return ui_label_value(validator::TypeMeta{decl.label, decl.description, decl.icon});
}

// The label is written even when it has no texts; description and icon appear only when set, so a
// reader must treat a missing key as not declared.
CborValue ui_label_value(const validator::TypeMeta& meta) {
  CborValue::Map m;
  put(m, "label", texts_value(meta.label));
  if (meta.description) put(m, "description", texts_value(*meta.description));
  if (meta.icon) put(m, "icon", CborValue::text(*meta.icon));
  return CborValue::map(std::move(m));
}

// Works in mutual recursion with fields_value: nested properties and object items go down through
// it and come back here for each field, as deep as the declaration nests. Only "type" and
// "required" are certain to be present; a field with nothing else set gives a map of exactly those
// two.
CborValue field_value(const FieldDecl& f) {
  CborValue::Map m;
  put(m, "type", CborValue::text(std::string(field_kind_name(f.kind))));
  put(m, "required", CborValue::boolean(f.required));
  if (f.label) put(m, "label", texts_value(*f.label));
  if (f.description) put(m, "description", texts_value(*f.description));
  if (f.values) put(m, "values", cbor::cbor_text_array(*f.values));
  if (f.ref_doc) put(m, "refDoc", CborValue::text(*f.ref_doc));
  if (f.properties) put(m, "properties", fields_value(*f.properties));
  // The item pointer is tested as well as the kind, so a Single declaration without an item leaves
  // "items" out instead of dereferencing nothing.
  if (f.items.kind == ItemsDecl::Kind::Single && f.items.item) {
    put(m, "items", field_value(*f.items.item));
  } else if (f.items.kind == ItemsDecl::Kind::Object) {
    // Object items carry a bare field map with no declaration of their own, so the wrapper is
    // built here: {"type": "object", "properties": {...}}. Unlike a map made by field_value it has
    // no "required" key.
    CborValue::Map obj;
    put(obj, "type", CborValue::text("object"));
    put(obj, "properties", fields_value(f.items.fields));
    put(m, "items", CborValue::map(std::move(obj)));
  }
  return CborValue::map(std::move(m));
}

// Keeps the iteration order of the field map. An empty one gives an empty map, so "properties" can
// be present and hold nothing.
CborValue fields_value(const FieldMap& fields) {
  CborValue::Map m;
  for (const auto& [name, decl] : fields) m.emplace_back(CborValue::text(name), field_value(decl));
  return CborValue::map(std::move(m));
}

}  // namespace schema

namespace store {

using schema::texts_value;

namespace {

void put(CborValue::Map& m, const char* key, CborValue v) { m.emplace_back(CborValue::text(key), std::move(v)); }

std::string_view share_ref_name(schema::ShareRef r) { return r == schema::ShareRef::Parent ? "parent" : "target"; }

std::string_view license_name(schema::ShareLicense l) {
  switch (l) {
    case schema::ShareLicense::Srl: return "SRL";
    case schema::ShareLicense::CcBy: return "CC-BY";
    case schema::ShareLicense::Private: return "PRIVATE";
  }
  // Reached only by a value outside the three enumerators; it then reads the same as Srl.
  return "SRL";
}

}  // namespace

// The keys "type", "meta", "fields" and "actions" are present for every type, the last two
// possibly empty. "share" is there only when the type declares sharing.
CborValue capabilities_to_value(const validator::TypeCapabilities& caps) {
  CborValue::Map m;
  put(m, "type", CborValue::text(caps.name));
  put(m, "meta", schema::ui_label_value(caps.meta));

  CborValue::Map fields;
  for (const auto& [name, ui] : caps.fields) {
    CborValue::Map f;
    if (ui.label) put(f, "label", texts_value(*ui.label));
    if (ui.description) put(f, "description", texts_value(*ui.description));
    if (ui.placeholder) put(f, "placeholder", texts_value(*ui.placeholder));
    if (ui.icon) put(f, "icon", CborValue::text(*ui.icon));
    if (ui.temporal) {
      CborValue::Map t;
      put(t, "table", CborValue::text(ui.temporal->table));
      put(t, "key", CborValue::text(ui.temporal->key));
      put(f, "temporal", CborValue::map(std::move(t)));
    }
    // Entered even when no option was set, so a field without any interface texts still shows up
    // by name with an empty map.
    fields.emplace_back(CborValue::text(name), CborValue::map(std::move(f)));
  }
  put(m, "fields", CborValue::map(std::move(fields)));

  // An array rather than a map, because it keeps the declared order of the actions; each element
  // carries its own "key".
  CborValue::Array actions;
  for (const auto& a : caps.actions) {
    CborValue::Map e;
    put(e, "key", CborValue::text(a.key));
    put(e, "label", texts_value(a.label));
    if (a.description) put(e, "description", texts_value(*a.description));
    if (a.icon) put(e, "icon", CborValue::text(*a.icon));
    if (a.category) put(e, "category", CborValue::text(std::string(schema::action_category_name(*a.category))));
    if (a.confirm) put(e, "confirm", texts_value(*a.confirm));
    actions.push_back(CborValue::map(std::move(e)));
  }
  put(m, "actions", CborValue::array(std::move(actions)));

  // A share declaration with nothing set still gives an empty "share" map, which keeps it apart
  // from a type with no declaration at all.
  if (caps.share) {
    CborValue::Map s;
    if (caps.share->public_license) {
      CborValue::Map pub;
      put(pub, "license", CborValue::text(std::string(license_name(*caps.share->public_license))));
      put(s, "public", CborValue::map(std::move(pub)));
    }
    if (caps.share->ref) put(s, "ref", CborValue::text(std::string(share_ref_name(*caps.share->ref))));
    // Written only when true: readers see "private": true or no key, never false.
    if (caps.share->private_only) put(s, "private", CborValue::boolean(true));
    if (caps.share->description) put(s, "description", texts_value(*caps.share->description));
    put(m, "share", CborValue::map(std::move(s)));
  }
  return CborValue::map(std::move(m));
}

CborValue type_capabilities_value(const schema::SchemaDecl& decl) {
  return capabilities_to_value(validator::capability_map(decl));
}

// The names are read first and each schema is then looked up on its own, so the answer is not one
// snapshot of the registry: a schema replaced in between is answered in its newer form.
CborValue all_capabilities(const Store& store) {
  CborValue::Map answer;
  for (const auto& name : store.schema_names()) {
    auto decl = store.schema(name);
    if (!decl) continue;  // dropped since the names were read
    answer.emplace_back(CborValue::text(name), capabilities_to_value(validator::capability_map(*decl)));
  }
  return CborValue::map(std::move(answer));
}

}  // namespace store
