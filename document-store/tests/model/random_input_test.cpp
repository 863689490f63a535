// Outside bytes (peers, backups) through the whole model: decoding, hashing,
// parsing as an update program and applying it must never crash, whatever
// the bytes; every step either succeeds or reports its error.
#include <gtest/gtest.h>

#include <random>

#include "sorv-testing/document_builders.hpp"
#include "document-store/doc_cbor.hpp"
#include "document-store/envelope.hpp"
#include "document-store/inbound.hpp"
#include "document-store/operators.hpp"
#include "render.hpp"
#include "share.hpp"
#include "document-store/store.hpp"

using namespace sorv_test;
using cbor::CborValue;

namespace {

// Combines update operators with ordinary fields in one document, so that the same bytes give the
// hashing, temporal, sharing and operator code something to work on. The member id, 32 bytes of 7,
// has to stay equal to the one in the edit filter below.
base::Bytes seed_bytes() {
  const CborValue doc = M({{"$set", M({{"members.$.role", T("admin")}, {"a:b", A({I(1), F(1.5)})}})},
                           {"$inc", M({{"n", I(-3)}})},
                           {"$addToSet", M({{"tags", M({{"$each", A({T("x"), B({1, 2})})}})}})},
                           {"$pull", M({{"members", M({{"userId", B(32, 7)}})}})},
                           {"members", A({M({{"userId", B(32, 7)}, {"role", T("member")}})})},
                           {"share", M({{"ref", T("parent")}, {"users", M({{"ab", Bool(true)}})}})},
                           {"parent", B(32, 9)},
                           {"time", U(1700000000000)}});
  return cbor::encode_to_vec(doc);
}

TEST(RandomInput, MutatedDocumentsNeverCrash) {
  const base::Bytes seed = seed_bytes();
  // A fixed seed with plain modulo draws repeats the same mutations on each run, so a failing
  // round can be reproduced.
  std::mt19937 rng(12345);
  store::Store s;
  store::TypeDef def;
  // Without a registered type that has a temporal field, temporal_changes would return no rows and
  // its item handling would not run.
  def.temporal_fields = {{"members", "m", "userId"}};
  def.share = store::ShareDecl{"members", "userId", {"owner", "member"}, std::string("role")};
  ASSERT_TRUE(s.register_type("group", def).ok());
  auto resolver = store::default_share_resolver(s);

  int decoded = 0;
  for (int round = 0; round < 3000; ++round) {
    // Starting again from the intact seed keeps the damage to between one and four edits a round,
    // so that many inputs still decode.
    base::Bytes b = seed;
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      // The position is always an existing index, which both the overwrite and the erase need; an
      // insert goes in front of that byte.
      const size_t at = rng() % b.size();
      switch (rng() % 3) {
        case 0: b[at] = static_cast<uint8_t>(rng()); break;
        case 1: b.erase(b.begin() + static_cast<long>(at)); break;
        default: b.insert(b.begin() + static_cast<long>(at), static_cast<uint8_t>(rng())); break;
      }
      // Keeps the size above zero for the modulo of the next edit. 0xa0 is the CBOR encoding of an
      // empty map.
      if (b.empty()) b.push_back(0xa0);
    }
    auto doc = store::decode_cbor_value(b);
    if (!doc.ok()) continue;
    // The results below are discarded on purpose: an error is as good an outcome as a success, as
    // long as the call returns.
    ++decoded;
    (void)store::document_hash(*doc);
    (void)store::CheckedEnvelope::check(store::Envelope{.data = b, .signed_ = std::nullopt});
    (void)render::render_flat(*doc, {}, {}, 1, {});
    (void)domain::temporal_changes(s, "group", Id(1), &*doc, nullptr, 5, std::nullopt);
    share::VisibilityContext ctx;
    ctx.principals = {"group_x"};
    ctx.share_resolver = resolver;
    (void)share::is_visible_to(base::Bytes(32, 2), Id(1), *doc, ctx);
    auto update = operators::parse_update(doc->value());
    if (!update.ok()) continue;
    // Selects the seed's own member, so a match can supply a position for the "$" in
    // "members.$.role".
    auto filter = store::Filter::eq({}, "members.userId", B(32, 7));
    auto bindings = operators::match_edit_filter(*doc, filter);
    if (bindings.ok()) (void)operators::rebind_update_entry(update->set, *bindings);
    (void)operators::apply_update(*doc, *update);
  }
  EXPECT_GT(decoded, 100);  // the mutations must exercise the later steps too
}

}  // namespace
