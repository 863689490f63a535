// What tests that write through a real document store share: a keyed
// ds.db in a temporary folder, a persistence wrapper that counts calls and
// can fail one operation, an Ed25519 signer and verifier over libsodium,
// and a recording render handler. It reaches the store's internal edit
// records, so a test that includes it links document-store-internal.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/ed25519_sodium.hpp"
#include "edit_record.hpp"
#include "document-store/operators.hpp"
#include "document-store/persistence.hpp"
#include "document-store/sqlite.hpp"
#include "document-store/store.hpp"
#include "sorv-testing/capture_stderr.hpp"
#include "sorv-testing/document_builders.hpp"
#include "sorv-testing/temp_dir.hpp"

namespace sorv_test {

using base::Bytes;
using base::ByteView;
using base::Id32;
using cbor::CborValue;
using store::Document;

inline Id32 id_of(uint8_t fill) {
  Id32 id;
  id.fill(fill);
  return id;
}
inline Bytes uid_of(uint8_t fill) { return Bytes(32, fill); }
inline std::string hex(ByteView b) { return store::to_hex(b); }

// A type whose one temporal field keeps `field` items keyed by `key`.
inline store::TypeDef temporal_type(std::string field, std::string table, std::string key) {
  store::TypeDef def;
  def.temporal_fields.push_back(store::TemporalField{std::move(field), std::move(table), std::move(key)});
  return def;
}
// A membership type.
inline store::TypeDef shared_type(store::ShareDecl decl) {
  store::TypeDef def;
  def.share = std::move(decl);
  return def;
}

// Forwards every operation, counting calls by name; `fail` names one
// operation that answers a backend error instead ("commit": the end of a
// unit of writes).
class CountingPersistence final : public store::Persistence {
 public:
  explicit CountingPersistence(std::shared_ptr<store::Persistence> inner) : inner_(std::move(inner)) {}

  int calls(const std::string& op) const {
    std::lock_guard l(mu_);
    auto it = calls_.find(op);
    return it == calls_.end() ? 0 : it->second;
  }
  int total() const {
    std::lock_guard l(mu_);
    int n = 0;
    for (const auto& [k, v] : calls_) n += v;
    return n;
  }
  void fail(std::string op) {
    std::lock_guard l(mu_);
    fail_ = std::move(op);
  }
  // `query` fails only for filters that ask for documents of `type`.
  void fail_query_of(std::string type) {
    std::lock_guard l(mu_);
    fail_query_type_ = std::move(type);
  }

#define FORWARD(name, ...)                                                               \
  if (count(#name)) return store::PersistenceError::backend("injected: " #name); \
  return inner_->name(__VA_ARGS__)

  store::PersistenceResult<void> put_document(const Id32& h, const store::StoredDocument& d) override {
    FORWARD(put_document, h, d);
  }
  store::PersistenceResult<std::optional<store::StoredDocument>> get_document(const Id32& h) override {
    FORWARD(get_document, h);
  }
  store::PersistenceResult<void> append_log(store::LogEntry e) override { FORWARD(append_log, std::move(e)); }
  store::PersistenceResult<std::optional<store::LogEntry>> log_entry(const Id32& h) override {
    FORWARD(log_entry, h);
  }
  store::PersistenceResult<std::vector<store::LogEntry>> log_of_root(const Id32& r) override {
    FORWARD(log_of_root, r);
  }
  store::PersistenceResult<std::vector<store::LogEntry>> log_of_root_since(const Id32& r, int64_t s) override {
    FORWARD(log_of_root_since, r, s);
  }
  store::PersistenceResult<void> delete_document(const Id32& h) override { FORWARD(delete_document, h); }
  store::PersistenceResult<void> put_trash(store::TrashEntry e) override { FORWARD(put_trash, std::move(e)); }
  store::PersistenceResult<std::optional<store::TrashEntry>> trash_entry(const Id32& r) override {
    FORWARD(trash_entry, r);
  }
  store::PersistenceResult<std::vector<store::TrashEntry>> trash_of_group(const Id32& g) override {
    FORWARD(trash_of_group, g);
  }
  store::PersistenceResult<std::vector<store::TrashEntry>> all_trash() override { FORWARD(all_trash); }
  store::PersistenceResult<void> delete_trash(const Id32& r) override { FORWARD(delete_trash, r); }
  store::PersistenceResult<void> delete_log(const Id32& r) override { FORWARD(delete_log, r); }
  store::PersistenceResult<void> ban_root(const Id32& r) override { FORWARD(ban_root, r); }
  store::PersistenceResult<void> unban_root(const Id32& r) override { FORWARD(unban_root, r); }
  store::PersistenceResult<bool> is_banned(const Id32& r) override { FORWARD(is_banned, r); }
  store::PersistenceResult<std::vector<Id32>> all_bans() override { FORWARD(all_bans); }
  store::PersistenceResult<std::vector<store::DocumentRow>> query(const store::Filter& f) override {
    if (asks_for_failed_type(f)) return store::PersistenceError::backend("injected: query");
    FORWARD(query, f);
  }
  store::PersistenceResult<std::vector<store::DocumentRow>> query_page(const store::Filter& f, uint64_t l,
                                                                      uint64_t o) override {
    FORWARD(query_page, f, l, o);
  }
  store::PersistenceResult<std::vector<store::TypeCount>> count_by_type(const Id32& p) override {
    FORWARD(count_by_type, p);
  }
  store::PersistenceResult<std::vector<store::DocumentRow>> subtree(const Id32& r) override { FORWARD(subtree, r); }
  store::PersistenceResult<std::vector<store::LogEntry>> log_of_roots_since(const std::vector<Id32>& roots,
                                                                            int64_t s) override {
    FORWARD(log_of_roots_since, roots, s);
  }
#undef FORWARD
  // A unit of writes is the inner persistence's, with this wrapper's calls
  // inside it; failing "commit" makes every unit fail at its end, after its
  // body ran (so none of it is kept).
  store::PersistenceResult<void> in_transaction(
      const std::function<store::PersistenceResult<void>()>& body) override {
    return inner_->in_transaction([&]() -> store::PersistenceResult<void> {
      auto done = body();
      if (done.ok() && count("commit")) return store::PersistenceError::backend("injected: commit");
      return done;
    });
  }
  void wait_outside_transaction(const std::function<void()>& wait) override {
    inner_->wait_outside_transaction(wait);
  }

 private:
  // Counts the call; true when it is the one to fail.
  bool count(const char* op) {
    std::lock_guard l(mu_);
    ++calls_[op];
    return fail_ == op;
  }

  bool asks_for_failed_type(const store::Filter& f) {
    std::lock_guard l(mu_);
    if (fail_query_type_.empty()) return false;
    for (const auto& p : f.predicates)
      if (p.kind == store::FilterPredicate::Kind::Eq && p.path == "_type" && p.value.as_text() &&
          *p.value.as_text() == fail_query_type_)
        return true;
    return false;
  }

  std::shared_ptr<store::Persistence> inner_;
  mutable std::mutex mu_;
  std::map<std::string, int> calls_;
  std::string fail_;
  std::string fail_query_type_;
};

// Ed25519 keys per uid: the uid signs hash || claim with its own seed.
class TestKeys {
 public:
  base::Ed25519Seed seed_for(ByteView uid) const {
    Id32 s = store::sha256(uid);
    return base::Ed25519Seed(s.data());
  }
  base::Ed25519PublicKey public_for(ByteView uid) const { return base::ed25519_public_from_seed(seed_for(uid)); }
};

inline Bytes signed_message(const Id32& hash, ByteView claim) {
  Bytes m(hash.begin(), hash.end());
  m.insert(m.end(), claim.begin(), claim.end());
  return m;
}

class TestSigner final : public store::Signer {
 public:
  base::Expected<store::Signature, std::string> sign(ByteView uid, const Id32& hash, ByteView claim) override {
    ++calls;
    if (!failure.empty()) return failure;
    auto sig = base::ed25519_sign(keys.seed_for(uid), signed_message(hash, claim));
    store::Signature s;
    s.uid = answer_uid ? *answer_uid : Bytes(uid.begin(), uid.end());
    s.algo = "ed25519";
    s.sign = Bytes(sig.begin(), sig.end());
    auto pub = keys.public_for(uid);
    s.signer_id = Bytes(pub.begin(), pub.end());
    if (with_claim) s.claim = Bytes(claim.begin(), claim.end());
    return s;
  }

  TestKeys keys;
  std::atomic<int> calls{0};
  std::string failure;              // non-empty: answer this failure text
  std::optional<Bytes> answer_uid;  // sign for another uid than asked
  bool with_claim = false;
};

class TestVerifier final : public store::Verifier {
 public:
  store::VerifyOutcome verify(const Id32& hash, const store::Signature& sig, ByteView claim, ByteView) override {
    if (sig.sign.size() != 64) return store::VerifyOutcome::Invalid;
    base::Ed25519Signature s;
    std::copy(sig.sign.begin(), sig.sign.end(), s.begin());
    return base::ed25519_verify(keys.public_for(sig.uid), signed_message(hash, claim), s)
               ? store::VerifyOutcome::Valid
               : store::VerifyOutcome::Invalid;
  }
  TestKeys keys;
};

// Records every batch handed to the render handler.
struct RenderLog {
  std::mutex mu;
  std::vector<std::vector<store::RenderRow>> batches;
  std::string failure;  // non-empty: answer this failure text

  store::RenderHandler handler() {
    return [this](std::span<const store::RenderRow> rows) -> base::Status {
      std::lock_guard l(mu);
      batches.emplace_back(rows.begin(), rows.end());
      if (!failure.empty()) return base::err(failure);
      return {};
    };
  }
};

// A store over a keyed ds.db in a temporary folder, counted, with a test
// signer and a recording render handler.
class StoreFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto key = Bytes(32, 0x5e);
    auto opened = sqlite::SqlitePersistence::open_encrypted(dir_ / "ds.db", base::SecretBytes<32>(key.data()));
    ASSERT_TRUE(opened.ok()) << opened.error().text();
    sql_ = std::move(opened).value();
    counted_ = std::make_shared<CountingPersistence>(sql_);
    signer_ = std::make_shared<TestSigner>();
    store_ = store::Store(counted_);
    store_.with_signer(signer_).with_render_handler(render_.handler());
  }

  store::StoredDocument stored(const Id32& h) {
    auto got = sql_->get_document(h);
    EXPECT_TRUE(got.ok());
    EXPECT_TRUE(got.ok() && got->has_value()) << "no document " << hex(h);
    return got.ok() && *got ? **got : store::StoredDocument{};
  }
  std::optional<store::LogEntry> log_entry(const Id32& h) {
    auto got = sql_->log_entry(h);
    EXPECT_TRUE(got.ok());
    return got.ok() ? *got : std::nullopt;
  }
  // Write rules that let anyone change, delete and add "note" children.
  static CborValue open_rules() {
    return M({{"*", T("any")},
              {"$delete", T("any")},
              {"$child", M({{"note", M({{"$create", T("any")}, {"$delete", T("any")}, {"*", T("any")}})}})}});
  }
  // Creates a document of `type` by `author`, below `parent` when given,
  // carrying open_rules() and a sequence number, so no two are the same.
  Id32 make(std::string type, uint8_t author, std::optional<Id32> parent = std::nullopt,
            std::vector<std::pair<std::string, CborValue>> extra = {}, uint64_t time = 1000) {
    std::vector<std::pair<std::string, CborValue>> fields{
        {"uid", B(uid_of(author))}, {"time", U(time)}, {"write", open_rules()}, {"seq", I(++seq_)}};
    if (parent) fields.emplace_back("parent", B(Bytes(parent->begin(), parent->end())));
    for (auto& e : extra) fields.push_back(std::move(e));
    auto h = store_.create(type, D(std::move(fields)), uid_of(author));
    EXPECT_TRUE(h.ok()) << h.error().text();
    return h.ok() ? *h : Id32{};
  }
  static operators::Update parse(const CborValue& v) {
    auto u = operators::parse_update(v);
    EXPECT_TRUE(u.ok()) << u.error().text();
    return u.ok() ? *u : operators::Update{};
  }
  store::StoreResult<store::EditOutcome> edit(uint8_t author, const Id32& h, const CborValue& update,
                                              std::optional<uint64_t> time = std::nullopt) {
    return store_.apply_local_edit(uid_of(author), store::Filter::hash_eq({}, h), parse(update), time);
  }

  int seq_ = 0;
  sorv_test::TempDir dir_;
  std::shared_ptr<sqlite::SqlitePersistence> sql_;
  std::shared_ptr<CountingPersistence> counted_;
  std::shared_ptr<TestSigner> signer_;
  RenderLog render_;
  store::Store store_;
};

}  // namespace sorv_test
