// Schema validation of a 2 KB document of a ten-field type, against the
// CBOR-to-JSON conversion alone (which validation includes), and the
// write-rule check of one edit of the same document.
#include <benchmark/benchmark.h>

#include <string>

#include <nlohmann/json.hpp>

#include "document-store/json_bridge.hpp"
#include "schema_validator.hpp"
#include "validator.hpp"

namespace {

using cbor::CborValue;
using schema::FieldDecl;
using schema::FieldKind;

// Sets only the kind and the required flag; lengths, ranges, patterns and nested parts keep
// FieldDecl's defaults until the caller fills them in.
FieldDecl field(FieldKind kind, bool required = false) {
  FieldDecl f;
  f.kind = kind;
  f.required = required;
  return f;
}

// Title, body and owner are the only required fields. The limits are chosen together with
// two_kb_document, so a change to one has to be checked against the other: the score 42.5 lies
// within 0 to 100, for example, and "open" is one of the three states.
schema::SchemaDecl ten_field_type() {
  schema::SchemaDecl d;
  d.type = "article";
  FieldDecl title = field(FieldKind::String, true);
  title.min_length = 1;
  title.max_length = 200;
  FieldDecl body = field(FieldKind::String, true);
  body.max_length = 4000;
  FieldDecl slug = field(FieldKind::String);
  // The anchors make the pattern cover the whole slug, so all 19 characters of
  // "a-benchmark-article" are examined; without them a search could succeed on the first letter.
  slug.pattern = "^[a-z0-9-]+$";
  FieldDecl tags = field(FieldKind::Array);
  FieldDecl tag = field(FieldKind::String);
  tag.min_length = 1;
  tag.max_length = 40;
  // The limits of 1 to 40 characters belong to the single tag; no limit is set here on how many
  // tags the array holds.
  tags.items = schema::ItemsDecl::single(tag);
  FieldDecl score = field(FieldKind::Number);
  score.minimum = 0;
  score.maximum = 100;
  FieldDecl state = field(FieldKind::Enum);
  state.values = std::vector<std::string>{"draft", "open", "closed"};
  FieldDecl meta = field(FieldKind::Object);
  meta.properties = schema::FieldMap{{"lang", field(FieldKind::String)}, {"words", field(FieldKind::Number)}};
  d.fields = {{"title", title},
              {"body", body},
              {"slug", slug},
              {"tags", tags},
              {"score", score},
              {"state", state},
              {"owner", field(FieldKind::Uid, true)},
              {"ref", field(FieldKind::Hash)},
              {"published", field(FieldKind::Date)},
              {"meta", meta}};
  return d;
}

// The body's 1,600 characters make up most of the size. Besides the ten declared fields the map
// carries _type, uid and time.
CborValue two_kb_document() {
  CborValue::Array tags;
  for (int i = 0; i < 8; ++i) tags.push_back(CborValue::text("tag-" + std::to_string(i)));
  return CborValue::map(cbor::cbor_map_from_pairs({
      {"_type", CborValue::text("article")},
      {"uid", CborValue::bytes(base::Bytes(32, 0xA1))},
      {"time", CborValue::uinteger(1700000000000)},
      {"title", CborValue::text("A benchmark article about validation")},
      {"body", CborValue::text(std::string(1600, 'x'))},
      {"slug", CborValue::text("a-benchmark-article")},
      {"tags", CborValue::array(std::move(tags))},
      {"score", CborValue::floating(42.5)},
      {"state", CborValue::text("open")},
      {"owner", CborValue::bytes(base::Bytes(32, 0xA1))},
      {"ref", CborValue::bytes(base::Bytes(32, 0x5E))},
      {"published", CborValue::uinteger(1700000000000)},
      {"meta", CborValue::map(cbor::cbor_map_from_pairs(
                   {{"lang", CborValue::text("en")}, {"words", CborValue::uinteger(300)}}))},
  }));
}

void BM_CborToJson(benchmark::State& state) {
  const CborValue doc = two_kb_document();
  // Reports the encoded size next to the timing; it is computed before the loop, where the timer
  // is not yet running.
  state.counters["bytes"] = static_cast<double>(cbor::encode_to_vec(doc).size());
  for (auto _ : state) {
    auto json = schema_validator::cbor_to_json(doc);
    benchmark::DoNotOptimize(json);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CborToJson);

void BM_ValidateDocument(benchmark::State& state) {
  schema_validator::SchemaValidator validator;
  if (!validator.compile(ten_field_type()).ok()) {
    state.SkipWithError("compile failed");
    return;
  }
  const CborValue doc = two_kb_document();
  // One untimed run proves that the document passes. A rejected document could end validation
  // early, and the loop would then time the error path instead of the full check.
  if (!schema_validator::validate(&validator, "article", doc).ok()) {
    state.SkipWithError("document does not validate");
    return;
  }
  for (auto _ : state) {
    auto result = schema_validator::validate(&validator, "article", doc);
    benchmark::DoNotOptimize(result);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ValidateDocument);

void BM_ValidateWriteEdit(benchmark::State& state) {
  domain::Document old_doc = domain::Document::from_value(two_kb_document()).value();
  // Starts from the old document, so the edit comes down to two fields: a new title, and a tag
  // list that gains "new" and loses tag-1 to tag-7.
  domain::Document new_doc = old_doc;
  new_doc.set("title", CborValue::text("A retitled article"));
  new_doc.set("tags", CborValue::array({CborValue::text("tag-0"), CborValue::text("new")}));
  // Title and tags have rules of their own, and the tags rule treats additions and removals
  // separately. The other fields fall under "*", whose "none" does not stop this edit because they
  // are unchanged.
  const CborValue rules = CborValue::map(cbor::cbor_map_from_pairs({
      {"title", CborValue::text("uid")},
      {"tags", CborValue::map(cbor::cbor_map_from_pairs({{"add", CborValue::text("any")}, {"remove", CborValue::text("uid")}}))},
      {"*", CborValue::text("none")},
  }));
  // The same 32 bytes as the document's uid field, which the title and tag removal rules name.
  // With another writer the check below would be expected to report violations and skip the
  // benchmark.
  const base::Bytes writer(32, 0xA1);
  validator::RuleContext ctx;
  if (!validator::validate_write(&old_doc, &new_doc, rules, writer, ctx).empty()) {
    state.SkipWithError("edit refused");
    return;
  }
  for (auto _ : state) {
    auto violations = validator::validate_write(&old_doc, &new_doc, rules, writer, ctx);
    benchmark::DoNotOptimize(violations);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ValidateWriteEdit);

}  // namespace
