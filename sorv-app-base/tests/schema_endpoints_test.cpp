/*
 * Sends CBOR requests for the schema methods to an in-process RPC server and checks the frames
 * that come back. A fixture fills a store with two types, "note" and "shared", and registers the
 * methods over it; a helper builds each request, expects one frame and unwraps the acknowledged
 * data. Expected answers are either written out by hand or built from the stored declaration with
 * the library's own converters, and both sides are compared in their wire form. Refusals, ignored
 * arguments and a store without types are covered too.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "document-store/schema_answers.hpp"
#include "sorv-app-base/debug_endpoints.hpp"
#include "sorv-testing/frames.hpp"

namespace {

using cbor::CborValue;
using sorv_test::A;
using sorv_test::I;
using sorv_test::M;
using sorv_test::RecordingSink;
using sorv_test::T;
using sorv_test::U;
using sorv_test::wire;

// The order of the members matters: the session is opened on the server by a default initialiser,
// so the server has to be declared above it.
struct Page {
  sdk::RpcServer server;
  RecordingSink out;
  uint64_t session = server.open_session();
  uint64_t next_id = 1;

  // The one frame a request produced.
  CborValue call(const std::string& op, CborValue args) {
    // Frames of an earlier request are dropped first, so the count below speaks for this request
    // alone.
    out.clear();
    CborValue::Map m;
    m.emplace_back(T("op"), T(op.c_str()));
    m.emplace_back(T("args"), std::move(args));
    m.emplace_back(T("id"), U(next_id++));
    server.handle(CborValue::map(std::move(m)), out.sink(), nullptr, session);
    auto frames = out.frames();
    EXPECT_EQ(frames.size(), 1u) << op;
    // EXPECT_EQ does not leave the function, so an empty answer must be caught here before
    // frames[0] is read. The test then goes on with a default value.
    return frames.empty() ? CborValue() : frames[0];
  }
  CborValue ack(const std::string& op, CborValue args) {
    CborValue f = call(op, std::move(args));
    EXPECT_TRUE(f.get("ack")) << f.debug();
    // The data is returned by value because get points into the local frame, which ends with this
    // call.
    return f.get("data") ? *f.get("data") : CborValue();
  }
};

// A commented note type with a reply child and a shared one with members.
std::shared_ptr<store::Store> store_with_types() {
  auto store = std::make_shared<store::Store>();
  schema::SchemaDecl note;
  note.type = "note";
  note.label = {{"en", "Note"}, {"fi", "Muistiinpano"}};
  // The title is added before the body, yet schema.get is expected to answer "body" before
  // "title": the answer's order does not follow the order of these lines.
  note.fields["title"] = schema::FieldDecl{};
  note.fields["title"].required = true;
  note.fields["body"] = schema::FieldDecl{};
  // The delete action is optional, so it has to be created before its members are set through the
  // arrow.
  note.delete_action.emplace();
  note.delete_action->allow = permission::Permission::field("uid");
  note.delete_action->label = schema::LabelMap{{"en", "Delete"}};
  // Together with the delete action above, this rule makes schema.writeRules answer "$delete" and
  // "*", each with the field name "uid".
  note.rules["*"].allow = permission::Permission::field("uid");
  schema::SchemaDecl shared;
  shared.type = "shared";
  shared.label = {{"en", "Shared"}};
  shared.description = schema::LabelMap{{"en", "Open to all"}};
  shared.icon = "public";
  // In the capabilities answer the licence shows up as "CC-BY" under "public", and this label map
  // as the share's description, apart from the type's own description in "meta".
  shared.share = schema::SharePolicyDecl{schema::LabelMap{{"en", "Everyone"}}, false, std::nullopt,
                                         schema::ShareLicense::CcBy};
  EXPECT_TRUE(store->register_schema(note, {}).ok());
  EXPECT_TRUE(store->register_schema(shared, {}).ok());
  return store;
}

class SchemaMethods : public ::testing::Test {
 protected:
  void SetUp() override { debug_endpoints::register_schema_methods(page_.server, store_); }
  std::shared_ptr<store::Store> store_ = store_with_types();
  Page page_;
};

TEST_F(SchemaMethods, RegisteredInOrder) {
  EXPECT_EQ(page_.server.method_names(), (std::vector<std::string>{"schema.list", "schema.get", "schema.capabilities",
                                                                   "schema.writeRules", "schema.allCapabilities"}));
}

TEST_F(SchemaMethods, RefusesBadArgumentsAndUnknownTypes) {
  struct Case {
    CborValue args;
    int64_t code;
    const char* message;
  };
  // Three kinds of refusal: an array whose first element is absent or not text, arguments that are
  // no array, and a well-formed name without a type. The byte string holding 'n' shows that bytes
  // do not pass for text, and "Note" that the lookup is case-sensitive.
  const std::vector<Case> cases = {
      {A({}), 400, "expected [type: string]"},
      {A({I(42)}), 400, "expected [type: string]"},
      {A({CborValue::bytes(base::Bytes{'n'})}), 400, "expected [type: string]"},
      {M({{"type", T("note")}}), 400, "args must be array"},
      {T("note"), 400, "args must be array"},
      {A({T("nope")}), 404, "Unknown document type: nope"},
      {A({T("Note")}), 404, "Unknown document type: Note"},
  };
  for (const char* method : {"schema.get", "schema.capabilities", "schema.writeRules"}) {
    for (const auto& c : cases) {
      CborValue f = page_.call(method, c.args);
      // The data is taken only from an error frame. An unexpected ack leaves the pointer null and
      // stops at the assertion, with the whole frame in the message.
      const CborValue* e = f.get("err") ? f.get("data") : nullptr;
      ASSERT_TRUE(e) << method << " " << c.args.debug() << ": " << f.debug();
      EXPECT_EQ(wire(*e), wire(M({{"code", I(c.code)}, {"msg", T(c.message)}}))) << method << " " << c.args.debug();
    }
  }
}

TEST_F(SchemaMethods, AnswersEachViewOfTheDeclaration) {
  auto note = store_->schema("note");
  const CborValue get = page_.ack("schema.get", A({T("note")}));
  EXPECT_EQ(wire(get), wire(M({{"type", T("note")},
                               {"meta", M({{"label", M({{"en", T("Note")}, {"fi", T("Muistiinpano")}})}})},
                               {"fields", schema::fields_value(note->fields)}})));
  std::vector<std::string> fields;
  // Walks the map as it was answered, so the order of the keys is checked and not just their
  // presence.
  for (const auto& [k, v] : *get.get("fields")->as_map()) fields.push_back(*k.as_text());
  EXPECT_EQ(fields, (std::vector<std::string>{"body", "title"}));

  EXPECT_EQ(wire(page_.ack("schema.writeRules", A({T("note")}))), wire(M({{"$delete", T("uid")}, {"*", T("uid")}})));
  EXPECT_EQ(wire(page_.ack("schema.capabilities", A({T("note")}))), wire(store::type_capabilities_value(*note)));
  // The note type declares no share policy, and the key is then left out instead of being sent
  // empty.
  EXPECT_FALSE(page_.ack("schema.capabilities", A({T("note")})).get("share"));

  const CborValue shared = page_.ack("schema.capabilities", A({T("shared")}));
  ASSERT_TRUE(shared.get("share"));
  EXPECT_EQ(wire(*shared.get("share")),
            wire(M({{"public", M({{"license", T("CC-BY")}})}, {"description", M({{"en", T("Everyone")}})}})));
  EXPECT_EQ(wire(*shared.get("meta")), wire(M({{"label", M({{"en", T("Shared")}})},
                                                {"description", M({{"en", T("Open to all")}})},
                                                {"icon", T("public")}})));
}

TEST_F(SchemaMethods, ElementsAfterTheTypeAreIgnored) {
  for (const char* method : {"schema.get", "schema.capabilities", "schema.writeRules"}) {
    EXPECT_EQ(wire(page_.ack(method, A({T("note"), I(1)}))), wire(page_.ack(method, A({T("note")})))) << method;
  }
}

TEST_F(SchemaMethods, AllCapabilitiesMapsEveryTypeToItsAnswer) {
  const CborValue all = page_.ack("schema.allCapabilities", A({}));
  ASSERT_TRUE(all.as_map());
  std::vector<std::string> types;
  for (const auto& [k, v] : *all.as_map()) {
    types.push_back(*k.as_text());
    // Each key is sent back as the argument of schema.capabilities, which ties the combined answer
    // to the single ones without spelling either out.
    EXPECT_EQ(wire(v), wire(page_.ack("schema.capabilities", A({k})))) << *k.as_text();
  }
  EXPECT_EQ(types, (std::vector<std::string>{"note", "shared"}));
  // A map as arguments is accepted here, while the methods that need a type refuse it with "args
  // must be array".
  EXPECT_EQ(wire(page_.ack("schema.allCapabilities", M({}))), wire(all));
}

TEST(SchemaMethodsEmpty, NoTypesRegistered) {
  Page page;
  debug_endpoints::register_schema_methods(page.server, std::make_shared<store::Store>());
  // With no types the two answers still differ in shape: the list is an empty array, the combined
  // capabilities an empty map.
  EXPECT_EQ(wire(page.ack("schema.list", A({}))), wire(A({})));
  EXPECT_EQ(wire(page.ack("schema.allCapabilities", A({}))), wire(M({})));
}

}  // namespace
