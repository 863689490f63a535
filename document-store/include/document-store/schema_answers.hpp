// What the page is told about a registered declaration: its metadata, its
// fields, its default write rules and its actions. Entries keep the order
// they are built in; that order is part of each answer.
//
// Thread safety: pure functions.
#pragma once

#include "base/cbor.hpp"
#include "document-store/schema_decl.hpp"

namespace schema {

// {label, description?, icon?}: the type's texts, each as tag -> text.
cbor::CborValue ui_label_value(const SchemaDecl& decl);
// Field name -> {type, required, label?, description?, values?, refDoc?,
// properties?, items?}, in the map's (name) order.
cbor::CborValue fields_value(const FieldMap& fields);

}  // namespace schema

namespace store {

// The declared rules in the form of a document's own `write` field:
// "$delete", "$child" by child type, then one entry per field path.
cbor::CborValue write_rules_to_value(const schema::SchemaDecl& decl);
// {type, meta, fields, actions, share?}: every action the rules allow
// someone, with its texts, icon, category and confirmation.
cbor::CborValue type_capabilities_value(const schema::SchemaDecl& decl);

}  // namespace store
