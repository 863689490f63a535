// Canonical encoding and hashing of documents against SHA-256 alone, and
// update programs on a document with a 1,000-member list.
#include <benchmark/benchmark.h>

#include <string>

#include "base/crypto.hpp"
#include "document-store/doc_cbor.hpp"
#include "document-store/domain.hpp"
#include "document-store/operators.hpp"

namespace {

using cbor::CborValue;
using domain::Document;

// A document of roughly `target` canonical bytes: envelope fields, then an
// `items` array of small maps with unsorted keys, as a discussion or a
// playlist would hold them.
Document document_of_about(size_t target) {
  Document d;
  d.set("title", CborValue::text("A discussion about benchmarks"));
  d.set("_type", CborValue::text("discussion"));
  d.set("uid", CborValue::bytes(base::Bytes(32, 1)));
  d.set("time", CborValue::uinteger(1700000000000));
  CborValue::Array items;
  size_t size = 120;
  for (uint64_t i = 0; size < target; ++i) {
    CborValue::Map item = cbor::cbor_map_from_pairs({
        {"text", CborValue::text("item text number " + std::to_string(i) + " with some words in it")},
        {"n", CborValue::uinteger(i)},
        {"id", CborValue::bytes(base::Bytes(16, static_cast<uint8_t>(i)))},
        {"done", CborValue::boolean(i % 2 == 0)},
    });
    size += cbor::to_canonical_vec_unbounded(CborValue::map(item)).size();
    items.push_back(CborValue::map(std::move(item)));
  }
  d.set("items", CborValue::array(std::move(items)));
  return d;
}

void encode_and_hash(benchmark::State& state, size_t target) {
  const Document d = document_of_about(target);
  const size_t bytes = d.hashable_bytes()->size();
  for (auto _ : state) {
    auto h = store::document_hash(d);
    benchmark::DoNotOptimize(h);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["doc_bytes"] = static_cast<double>(bytes);
}

void sha_only(benchmark::State& state, size_t target) {
  const base::Bytes bytes = *document_of_about(target).hashable_bytes();
  for (auto _ : state) {
    auto h = base::sha256(bytes);
    benchmark::DoNotOptimize(h);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
  state.counters["doc_bytes"] = static_cast<double>(bytes.size());
}

// The encoding alone, as canonical_bytes gives it (what an inbound record
// is compared against).
void canonical_only(benchmark::State& state, size_t target) {
  const Document d = document_of_about(target);
  size_t bytes = 0;
  for (auto _ : state) {
    auto b = store::canonical_bytes(d.value());
    bytes = b->size();
    benchmark::DoNotOptimize(b);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["doc_bytes"] = static_cast<double>(bytes);
}

// Document sizes from a small record to a large list; the argument is the
// canonical size aimed at.
void BM_CanonicalHash(benchmark::State& s) { encode_and_hash(s, static_cast<size_t>(s.range(0))); }
void BM_Sha256Only(benchmark::State& s) { sha_only(s, static_cast<size_t>(s.range(0))); }
void BM_CanonicalBytes(benchmark::State& s) { canonical_only(s, static_cast<size_t>(s.range(0))); }
BENCHMARK(BM_CanonicalHash)->Arg(2048)->Arg(16 << 10)->Arg(128 << 10)->Arg(1 << 20);
BENCHMARK(BM_Sha256Only)->Arg(2048)->Arg(16 << 10)->Arg(128 << 10)->Arg(1 << 20);
BENCHMARK(BM_CanonicalBytes)->Arg(2048)->Arg(16 << 10)->Arg(128 << 10)->Arg(1 << 20);

// ---- Update programs on 1,000 members ------------------------------------------------

base::Bytes user(uint32_t i) {
  base::Bytes b(32, 0);
  for (int k = 0; k < 4; ++k) b[k] = static_cast<uint8_t>(i >> (8 * k));
  return b;
}

Document members_document() {
  Document d;
  d.set("_type", CborValue::text("discussion"));
  d.set("title", CborValue::text("members"));
  CborValue::Array members;
  for (uint32_t i = 0; i < 1000; ++i) {
    members.push_back(CborValue::map(cbor::cbor_map_from_pairs({
        {"userId", CborValue::bytes(user(i))},
        {"role", CborValue::text(i == 0 ? "owner" : "member")},
        {"joinedAt", CborValue::uinteger(1700000000000 + i)},
    })));
  }
  d.set("members", CborValue::array(std::move(members)));
  return d;
}

CborValue member_map(uint32_t i) {
  return CborValue::map(cbor::cbor_map_from_pairs({{"userId", CborValue::bytes(user(i))},
                                                   {"role", CborValue::text("member")},
                                                   {"joinedAt", CborValue::uinteger(1700000000000 + i)}}));
}

// $set members.$.role, with the edit filter finding member 700 and the
// positional path bound to it, as a local edit does.
void BM_ApplySetPositional(benchmark::State& state) {
  const Document doc = members_document();
  store::Filter filter = store::Filter::eq(store::Filter::hash_eq({}, base::Id32{}), "members.userId",
                                           CborValue::bytes(user(700)));
  auto update = operators::parse_update(CborValue::map(
      cbor::cbor_map_from_pairs({{"$set", CborValue::map(cbor::cbor_map_from_pairs(
                                              {{"members.$.role", CborValue::text("admin")}}))}})));
  for (auto _ : state) {
    auto bindings = operators::match_edit_filter(doc, filter);
    operators::Update bound = *update;
    bound.set = *operators::rebind_update_entry(update->set, *bindings);
    auto out = operators::apply_update(doc, bound);
    benchmark::DoNotOptimize(out);
  }
}

// $addToSet of a member already present (scans the whole list).
void BM_ApplyAddToSet(benchmark::State& state) {
  const Document doc = members_document();
  auto update = operators::parse_update(CborValue::map(cbor::cbor_map_from_pairs(
      {{"$addToSet", CborValue::map(cbor::cbor_map_from_pairs({{"members", member_map(999)}}))}})));
  for (auto _ : state) {
    auto out = operators::apply_update(doc, *update);
    benchmark::DoNotOptimize(out);
  }
}

// $pull of one member by condition.
void BM_ApplyPull(benchmark::State& state) {
  const Document doc = members_document();
  auto update = operators::parse_update(CborValue::map(cbor::cbor_map_from_pairs(
      {{"$pull", CborValue::map(cbor::cbor_map_from_pairs(
                     {{"members", CborValue::map(cbor::cbor_map_from_pairs(
                                      {{"userId", CborValue::bytes(user(500))}}))}}))}})));
  for (auto _ : state) {
    auto out = operators::apply_update(doc, *update);
    benchmark::DoNotOptimize(out);
  }
}

// The copy every application starts from, for scale.
void BM_CopyDocument(benchmark::State& state) {
  const Document doc = members_document();
  for (auto _ : state) {
    Document copy = doc;
    benchmark::DoNotOptimize(copy);
  }
}

BENCHMARK(BM_ApplySetPositional);
BENCHMARK(BM_ApplyAddToSet);
BENCHMARK(BM_ApplyPull);
BENCHMARK(BM_CopyDocument);

}  // namespace
