// The store object: error texts, the default parent fetcher, the type and
// schema registries.
#include <gtest/gtest.h>

#include "sorv-testing/store_support.hpp"

namespace sorv_test {
namespace {

// A write-rule error lists its entries joined by "; ", each as "field: message". An entry with an
// empty field name shows its message alone, and an empty list falls back to a count, "0 error(s)".
// Schema errors give only the count, so three issues read "3 error(s)" and their details have to
// be taken from the error itself.
TEST(StoreErrorTextTest, Table) {
  struct Case {
    store::StoreError error;
    std::string text;
  };
  std::vector<Case> cases = {
      {store::StoreError::write_rule({{"title", "Field is immutable"}, {"", "No document provided"}}),
       "write-rule validation failed: title: Field is immutable; No document provided"},
      {store::StoreError::write_rule({}), "write-rule validation failed: 0 error(s)"},
      {store::StoreError::schema({{"a", "x", "m"}, {"b", "x", "m"}, {"c", "x", "m"}}),
       "schema validation failed: 3 error(s)"},
      {store::StoreError(store::PersistenceError::not_found(Id32{})), "persistence: not found: " + std::string(64, '0')},
      {store::StoreError::missing_field("uid"), "missing required field: uid"},
      {store::StoreError::signer("no core"), "signer error: no core"},
      {store::StoreError::render_handler("disk full"), "render handler: disk full"},
      {store::StoreError::already_registered("discussion"), "type 'discussion' is already registered"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.text(), c.text);
}

// Only filter errors map to a status here. A store error of another kind, such as not_found, gives
// nullopt, so the caller must handle that case.
TEST(FilterStatusTest, StaleIs409InvalidIs400) {
  EXPECT_EQ(store::filter_status(store::StoreError(operators::FilterError::mismatch("x"))), 409);
  EXPECT_EQ(store::filter_status(store::StoreError(operators::FilterError::invalid("x"))), 400);
  EXPECT_EQ(store::filter_status(store::StoreError::not_found()), std::nullopt);
}

class ParentFetchTest : public StoreFixture {};

TEST_F(ParentFetchTest, WrongLengthIdentifiersAskNothing) {
  // The lengths are empty and one byte either side of the valid 32.
  for (size_t n : {0u, 31u, 33u}) {
    // The call count is taken again for each length, so an unchanged total shows that the
    // identifier was turned down before the persistence layer was asked.
    int before = counted_->total();
    EXPECT_FALSE(store_.fetch_parent()(Bytes(n, 1)).has_value()) << n;
    EXPECT_EQ(counted_->total(), before) << n;
  }
}

TEST_F(ParentFetchTest, FoundParentCarriesItsHashMissesAndFailuresAreNothing) {
  Id32 h = make("note", 1);
  auto found = store_.fetch_parent()(ByteView(h));
  ASSERT_TRUE(found.has_value());
  ASSERT_TRUE(found->get("hash"));
  EXPECT_EQ(*found->get("hash"), B(Bytes(h.begin(), h.end())));
  EXPECT_FALSE(store_.fetch_parent()(ByteView(id_of(0x77))).has_value());
  // The parent asked for next is the one found above, so an empty answer can only come from the
  // injected failure. The fetcher returns an optional, so a caller can't tell a failed read from a
  // missing parent.
  counted_->fail("get_document");
  EXPECT_FALSE(store_.fetch_parent()(ByteView(h)).has_value());
}

// The members field carries both a member list and a temporal declaration, so registering this one
// type yields both a share and a temporal field.
schema::SchemaDecl discussion_decl() {
  schema::SchemaDecl d;
  d.type = "discussion";
  schema::FieldDecl members;
  members.kind = schema::FieldKind::Array;
  members.member_list = schema::MemberListDecl{"userId", "role", std::vector<std::string>{"admin", "member"}};
  members.temporal = schema::TemporalDecl{"discussion_members", "userId"};
  d.fields.emplace("members", members);
  schema::FieldDecl title;
  title.kind = schema::FieldKind::String;
  d.fields.emplace("title", title);
  return d;
}

TEST(RegistryTest, SecondRegistrationIsRefusedFirstStays) {
  store::Store s;
  ASSERT_TRUE(s.register_schema(discussion_decl(), {}).ok());
  auto first = s.type_def("discussion");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->temporal_fields, (std::vector<store::TemporalField>{{"members", "discussion_members", "userId"}}));
  ASSERT_TRUE(first->share.has_value());
  EXPECT_EQ(*first->share, (store::ShareDecl{"members", "userId", {"admin", "member"}, "role"}));

  // The second declaration keeps the type name but has no fields. Had it replaced the first, the
  // type definition would have lost its share and temporal field and the last comparison would
  // fail.
  auto other = discussion_decl();
  other.fields.clear();
  auto again = s.register_schema(other, {store::TimeFieldSetting::omitted(), {}});
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().text(), "type 'discussion' is already registered");
  EXPECT_EQ(s.type_def("discussion"), first);
}

TEST(RegistryTest, CompileFailureIsReportedAndTheTypeStaysRegistered) {
  store::Store s;
  schema::SchemaDecl d;
  d.type = "broken";
  schema::FieldDecl bad;
  bad.kind = schema::FieldKind::String;
  // An unclosed group and bracket make this an invalid regular expression, so the failure comes
  // from compiling the schema, not from checking a document.
  bad.pattern = "([";
  d.fields.emplace("x", bad);
  auto r = s.register_schema(d, {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "schema validation failed: 1 error(s)");
  ASSERT_EQ(r.error().issues()->size(), 1u);
  EXPECT_EQ(r.error().issues()->front().code, "schema_compile");
  // The issue's path is the type name, not the field "x" that holds the bad pattern.
  EXPECT_EQ(r.error().issues()->front().path, "broken");
  // A failed registration is not rolled back: despite the error, both the type definition and the
  // schema can be looked up.
  EXPECT_TRUE(s.type_def("broken").has_value());
  EXPECT_NE(s.schema("broken"), nullptr);
}

TEST(RegistryTest, TypeDefDerivation) {
  struct Case {
    const char* name;
    schema::FieldMap fields;
    std::vector<store::TemporalField> temporal;
    std::optional<store::ShareDecl> share;
  };
  // The role key is left unset, so the shares expected below end in nullopt.
  auto array_with_members = [](std::string key, std::optional<std::vector<std::string>> roles) {
    schema::FieldDecl f;
    f.kind = schema::FieldKind::Array;
    f.member_list = schema::MemberListDecl{std::move(key), std::nullopt, std::move(roles)};
    return f;
  };
  auto temporal = [](std::string table) {
    schema::FieldDecl f;
    f.kind = schema::FieldKind::Array;
    f.temporal = schema::TemporalDecl{std::move(table), "id"};
    return f;
  };
  // Only the kind differs from a qualifying field, so this case shows that a member list counts on
  // arrays alone.
  schema::FieldDecl object_with_members = array_with_members("id", std::nullopt);
  object_with_members.kind = schema::FieldKind::Object;
  // A missing role list becomes owner, admin, member. Where two fields qualify, "a" wins although
  // "b" is listed first, and temporal fields likewise come out in name order.
  std::vector<Case> cases = {
      {"none", {}, {}, std::nullopt},
      {"default roles", {{"m", array_with_members("id", std::nullopt)}}, {},
       store::ShareDecl{"m", "id", {"owner", "admin", "member"}, std::nullopt}},
      {"first qualifying field by name", {{"b", array_with_members("y", {{"r"}})}, {"a", array_with_members("x", {{"q"}})}},
       {}, store::ShareDecl{"a", "x", {"q"}, std::nullopt}},
      {"member list on a non-array", {{"a", object_with_members}}, {}, std::nullopt},
      {"temporal fields in name order", {{"b", temporal("tb")}, {"a", temporal("ta")}},
       {{"a", "ta", "id"}, {"b", "tb", "id"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    schema::SchemaDecl d;
    d.type = "t";
    d.fields = c.fields;
    auto def = store::TypeDef::from_decl(d, {});
    EXPECT_EQ(def.temporal_fields, c.temporal) << c.name;
    EXPECT_EQ(def.share, c.share) << c.name;
  }
}

TEST(RegistryTest, LookupsAndCopiesShareRegistries) {
  store::Store s;
  EXPECT_TRUE(s.schema_names().empty());
  EXPECT_FALSE(s.type_def("nothing").has_value());
  EXPECT_EQ(s.schema("nothing"), nullptr);
  // The copy is made before anything is registered, so finding the type through it shows that both
  // stores use the same registries, not a snapshot.
  store::Store copy = s;
  ASSERT_TRUE(s.register_schema(discussion_decl(), {}).ok());
  EXPECT_TRUE(copy.type_def("discussion").has_value());
  EXPECT_EQ(copy.schema_names(), std::vector<std::string>{"discussion"});
  EXPECT_EQ(copy.schema("discussion"), s.schema("discussion"));  // one shared declaration
}

TEST(HexTest, ToAndFrom) {
  EXPECT_EQ(store::to_hex(Bytes{0x00, 0xab}), "00ab");
  EXPECT_EQ(store::hash_from_hex(std::string(63, 'a')).error().text(), "hex string must be 64 chars, got 63");
  EXPECT_TRUE(store::hash_from_hex(std::string(64, 'A')).ok());
  // With 63 valid digits plus "g" the length is 64, so the length check passes and the character
  // check is the one that answers. Upper-case digits are accepted, while to_hex writes lower case.
  EXPECT_EQ(store::hash_from_hex(std::string(63, 'a') + "g").error().text(), "invalid hex character");
}

}  // namespace
}  // namespace sorv_test
