// Declarations as the values the schema methods answer the page with. Map
// entries keep the order they are built in; that order is part of the
// answer.
//
// Thread safety: pure functions.
#pragma once

#include "base/cbor.hpp"
#include "document-store/schema_decl.hpp"
#include "validator.hpp"

namespace schema {

// Locale tag -> text, in ascending tag order; an empty map for none.
cbor::CborValue texts_value(const LabelMap& texts);
// "label", then "description" and "icon" when set.
cbor::CborValue ui_label_value(const validator::TypeMeta& meta);
// "type", "required", then when set "label", "description", "values",
// "refDoc", "properties", "items" (an element's own description, or
// {"type": "object", "properties": …} for an object element).
cbor::CborValue field_value(const FieldDecl& field);
// One entry per declaration, in the map's order.
cbor::CborValue fields_value(const FieldMap& fields);

}  // namespace schema
