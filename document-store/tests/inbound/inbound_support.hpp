// Shared pieces of the inbound tests: a second store to inject into,
// envelopes built by hand for edits a peer made, and a scripted verifier.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "sorv-testing/store_support.hpp"
#include "document-store/doc_cbor.hpp"
#include "document-store/envelope.hpp"
#include "envelope_wire.hpp"
#include "sorv-testing/store_log.hpp"

namespace inbound_test {

using namespace sorv_test;
using store::Envelope;
using store::InjectOutcome;
using sorv_test::envelopes_of;
using sorv_test::outcome_text;

// A store over its own keyed ds.db, with a recording render handler. The
// store writes through `through`: the database itself, or what `wrap` made
// around it (a persistence that counts or fails operations); the helpers
// below read the database directly.
struct Node {
  using Wrap = std::function<std::shared_ptr<store::Persistence>(std::shared_ptr<sqlite::SqlitePersistence>)>;

  sorv_test::TempDir dir;
  std::shared_ptr<sqlite::SqlitePersistence> sql;
  std::shared_ptr<store::Persistence> through;
  RenderLog render;
  store::Store store;

  Node() : Node([](std::shared_ptr<sqlite::SqlitePersistence> db) { return db; }) {}
  explicit Node(const Wrap& wrap) {
    auto key = Bytes(32, 0x6b);
    auto opened = sqlite::SqlitePersistence::open_encrypted(dir / "ds.db", base::SecretBytes<32>(key.data()));
    EXPECT_TRUE(opened.ok()) << opened.error().text();
    sql = std::move(opened).value();
    through = wrap(sql);
    store = store::Store(through);
    store.with_render_handler(render.handler());
  }
  std::optional<store::StoredDocument> doc(const Id32& h) {
    auto got = sql->get_document(h);
    EXPECT_TRUE(got.ok());
    return got.ok() ? *got : std::nullopt;
  }
  std::optional<store::TrashEntry> trash(const Id32& h) {
    auto got = sql->trash_entry(h);
    EXPECT_TRUE(got.ok());
    return got.ok() ? *got : std::nullopt;
  }
  bool logged(const Id32& h) {
    auto got = sql->log_entry(h);
    return got.ok() && got->has_value();
  }
  InjectOutcome inject(const Envelope& e, Bytes luid = uid_of(9)) {
    auto r = store.inject(e, std::move(luid));
    EXPECT_TRUE(r.ok()) << r.error().text();
    return r.ok() ? *r : InjectOutcome::rejected("error: " + r.error().text());
  }
};

// A signature by `signer` over the record's hash and its intent.
inline store::Signature sign_as(ByteView signer, const Id32& hash, const store::Intent& intent) {
  TestSigner s;
  auto claim = store::intent_bytes(intent);
  EXPECT_TRUE(claim.ok());
  auto sig = s.sign(signer, hash, *claim);
  EXPECT_TRUE(sig.ok());
  return *sig;
}

// The envelope of a record: canonical bytes, their hash; signed by
// `signers` (with the intent the record implies) when given.
inline Envelope envelope_of(const CborValue& record, const std::vector<Bytes>& signers = {}) {
  Envelope e;
  auto bytes = store::canonical_bytes(record);
  EXPECT_TRUE(bytes.ok());
  e.data = *bytes;
  e.hash = store::sha256(e.data);
  if (!signers.empty()) {
    auto doc = store::decode_cbor_value(e.data);
    EXPECT_TRUE(doc.ok());
    store::Intent intent =
        doc->prev() ? store::Intent::edit(doc->root().value_or(*doc->prev()), doc->time().value_or(0))
                    : store::Intent::create(std::string(doc->doc_type().value_or("")), doc->time().value_or(0));
    std::vector<store::Signature> list;
    for (const auto& s : signers) list.push_back(sign_as(s, e.hash, intent));
    e.signed_ = std::move(list);
  }
  return e;
}

// An edit record as a peer's store writes it.
inline CborValue edit_record(const Id32& root, const Id32& prev, uint8_t author, uint64_t time, const CborValue& update,
                             std::string type = "card") {
  return M({{"root", BI(root)}, {"prev", BI(prev)}, {"uid", B(uid_of(author))}, {"time", U(time)},
            {"_type", T(std::move(type))}, {"update", update}});
}

// A genesis document as a peer's store writes it.
inline CborValue genesis_record(uint8_t author, uint64_t time, std::string type = "card",
                                std::vector<std::pair<std::string, CborValue>> extra = {}) {
  std::vector<std::pair<std::string, CborValue>> f{{"uid", B(uid_of(author))},
                                                    {"time", U(time)},
                                                    {"_type", T(std::move(type))},
                                                    {"write", M({{"*", T("any")}, {"$delete", T("any")}})}};
  for (auto& e : extra) f.push_back(std::move(e));
  return M(std::move(f));
}

// Answers verdicts from a script, one per call, then Valid.
class ScriptedVerifier final : public store::Verifier {
 public:
  explicit ScriptedVerifier(std::vector<store::VerifyOutcome> script) : script_(script.begin(), script.end()) {}
  store::VerifyOutcome verify(const Id32&, const store::Signature&, ByteView, ByteView) override {
    std::lock_guard l(mu_);
    ++calls;
    if (script_.empty()) return store::VerifyOutcome::Valid;
    auto v = script_.front();
    script_.pop_front();
    return v;
  }
  int calls = 0;

 private:
  std::mutex mu_;
  std::deque<store::VerifyOutcome> script_;
};

}  // namespace inbound_test
