// Envelopes from a peer through the hash check and the store's inbound path
// into the four verdicts a pull acts on, with the hub's real signatures:
// the writer's store signs through its instance, the reader's store checks
// through another instance that knows one of the signers.
#include "sorv-sync/inject.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "base/crypto.hpp"
#include "base/hex.hpp"
#include "document-store/operators.hpp"
#include "document-store/sqlite.hpp"
#include "sorv-sdk/peer_key.hpp"
#include "sorv-testing/capture_stderr.hpp"
#include "sorv-testing/core_hub.hpp"
#include "sorv-testing/document_builders.hpp"
#include "sorv-testing/store_log.hpp"
#include "sorv-testing/store_support.hpp"
#include "sorv-sync/page.hpp"
#include "sorv-sync/paging.hpp"
#include "sorv-testing/temp_dir.hpp"
#include "sorv-sync/engine.hpp"
#include "sorv-sync/core_signer.hpp"

namespace sorv_sync {
namespace {

using namespace sorv_test;
using base::Bytes;
using sorv_test::B;
using sorv_test::D;
using sorv_test::M;
using sorv_test::T;
using sorv_test::U;
using Kind = EnvelopeVerdict::Kind;

std::shared_ptr<sqlite::SqlitePersistence> open_db(const std::filesystem::path& path) {
  const Bytes key(32, 0x5e);
  auto opened = sqlite::SqlitePersistence::open_encrypted(path, base::SecretBytes<32>(key.data()));
  EXPECT_TRUE(opened.ok()) << opened.error().text();
  return opened.ok() ? std::move(opened).value() : nullptr;
}

// The "[sync]" lines of what was captured.
std::vector<std::string> inject_sync_lines(const sorv_test::CaptureStderr& err) {
  std::vector<std::string> out;
  for (const auto& l : err.lines())
    if (l.rfind("[sync]", 0) == 0) out.push_back(l);
  return out;
}

// The one check every pulled record passes, documents' and forums' alike.
TEST(CheckReceived, TheStatedHashMustBeTheDatasAndTheDataMustDecode) {
  const Bytes data = *cbor::to_canonical_vec(M({{"n", U(1)}}));
  const Bytes other = *cbor::to_canonical_vec(M({{"n", U(2)}}));
  struct Case {
    const char* name;
    Bytes data;
    base::Id32 stated;
    std::string refusal;  // empty: it passes
  };
  const Case cases[] = {
      {"its own hash", data, base::sha256(data), ""},
      {"another record's hash", data, base::sha256(other),
       "envelope hash mismatch for " + base::to_hex(base::sha256(other)).substr(0, 12) + " \xe2\x80\x94 dropped"},
      {"data changed after hashing", other, base::sha256(data),
       "envelope hash mismatch for " + base::to_hex(base::sha256(data)).substr(0, 12) + " \xe2\x80\x94 dropped"},
      {"data that does not decode", Bytes{0xff}, base::sha256(Bytes{0xff}), "inject failed: document: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store::Envelope e;
    e.data = c.data;
    e.hash = c.stated;
    auto checked = check_received(e);
    if (c.refusal.empty()) {
      ASSERT_TRUE(checked.ok()) << checked.error();
      EXPECT_EQ(checked->hash(), base::sha256(c.data));
    } else {
      ASSERT_FALSE(checked.ok());
      EXPECT_EQ(checked.error().rfind(c.refusal, 0), 0u) << checked.error();
    }
  }
}

struct Injection : ::testing::Test {
  CoreHub hub;
  HubIdentity alice = HubIdentity::make("Alice", 0x11);
  HubIdentity carol = HubIdentity::make("Carol", 0x13);
  size_t writer_host = hub.add_instance(0x0A);  // signs for Alice and Carol
  size_t reader_host = hub.add_instance(0x0B);  // knows Alice's key only
  size_t stranger_host = hub.add_instance(0x0C);  // knows nobody
  sorv_test::TempDir dir;
  std::shared_ptr<sqlite::SqlitePersistence> writer_db = open_db(dir / "writer.db");
  std::shared_ptr<sqlite::SqlitePersistence> reader_db = open_db(dir / "reader.db");
  std::shared_ptr<store::Store> writer = std::make_shared<store::Store>(writer_db);
  std::shared_ptr<store::Store> reader = std::make_shared<store::Store>(reader_db);
  std::string render_failure;  // when set, the reader's render handler fails with it
  const Bytes luid = Bytes(32, 0x42);

  void SetUp() override {
    hub.add_identity(writer_host, alice);
    hub.add_identity(writer_host, carol);
    hub.add_contact(reader_host, HubContact::of(alice));
    writer->with_signer(std::make_shared<sorv_sync::CoreSigner>(hub.app(writer_host)));
    reader->with_verifier(std::make_shared<sorv_sync::CoreVerifier>(hub.app(reader_host)));
    reader->with_render_handler([this](std::span<const store::RenderRow>) -> base::Status {
      if (render_failure.empty()) return {};
      return base::err(render_failure);
    });
  }

  // A card by Alice, signed by her through the writer's instance.
  store::Envelope genesis(const std::string& title) {
    auto rules = M({{"*", T("any")}, {"$delete", T("any")}});
    auto root = writer->create("card", D({{"uid", B(alice.uid)}, {"time", U(1000)}, {"write", rules},
                                           {"title", T(title)}}),
                               alice.uid);
    EXPECT_TRUE(root.ok()) << root.error().text();
    auto log = sorv_test::envelopes_of(*writer_db, *root);
    EXPECT_EQ(log.size(), 1u);
    return log.empty() ? store::Envelope{} : log[0];
  }
  // A signature that names Carol, whom the reader's instance does not know.
  store::Signature by_carol(const store::Envelope& e) const {
    store::Signature s = e.signed_->front();
    s.uid = carol.uid;
    s.signer_id = carol.signer_id;
    return s;
  }
  bool logged(const base::Id32& hash) const {
    auto entry = reader_db->log_entry(hash);
    EXPECT_TRUE(entry.ok());
    return entry.ok() && entry->has_value();
  }
};

TEST_F(Injection, VerdictsAndTheirLines) {
  const store::Envelope first = genesis("first");

  store::Envelope changed = genesis("changed");
  changed.data.back() ^= 0x01;

  store::Envelope banned = genesis("banned");
  banned.signed_ = std::vector{by_carol(banned)};
  ASSERT_TRUE(reader_db->ban_root(banned.hash).ok());

  store::Envelope unsigned_ = genesis("unsigned");
  unsigned_.signed_.reset();
  store::Envelope empty_list = genesis("empty list");
  empty_list.signed_ = std::vector<store::Signature>{};

  // Signed, but without a type its intent cannot be built.
  store::Envelope untyped;
  untyped.data = *cbor::to_canonical_vec(M({{"uid", B(alice.uid)}, {"time", U(1000)}, {"title", T("x")}}));
  untyped.hash = base::sha256(untyped.data);
  untyped.signed_ = first.signed_;

  store::Envelope then_unknown = genesis("valid, unknown");
  then_unknown.signed_->push_back(by_carol(then_unknown));
  store::Envelope invalid_first = genesis("invalid, unknown");
  invalid_first.signed_->front().sign[0] ^= 0x01;
  invalid_first.signed_->push_back(by_carol(invalid_first));

  struct Case {
    std::string name;
    store::Envelope envelope;
    EnvelopeVerdict want;
    std::vector<std::string> lines;
    bool stored;
  };
  const std::vector<Case> cases = {
      {"data changed after hashing", changed, EnvelopeVerdict::dropped(),
       {"[sync] envelope hash mismatch for " + base::to_hex(changed.hash).substr(0, 12) + " \xe2\x80\x94 dropped"},
       false},
      {"first arrival", first, EnvelopeVerdict::accepted(), {}, true},
      {"second arrival", first, EnvelopeVerdict::duplicate(), {}, true},
      {"banned root, unknown signer", banned, EnvelopeVerdict::dropped(),
       {"[sync] inject rejected: root " + base::to_hex(banned.hash) + " is banned on this node"}, false},
      {"no signature list", unsigned_, EnvelopeVerdict::dropped(), {"[sync] inject rejected: invalid signature"},
       false},
      {"empty signature list", empty_list, EnvelopeVerdict::dropped(), {"[sync] inject rejected: invalid signature"},
       false},
      {"genesis without _type", untyped, EnvelopeVerdict::dropped(),
       {"[sync] inject failed: missing required field: _type"}, false},
      {"valid, then unknown signer", then_unknown, EnvelopeVerdict::unknown_signer(carol.uid, carol.signer_id), {},
       false},
      {"invalid, then unknown signer", invalid_first, EnvelopeVerdict::dropped(),
       {"[sync] inject rejected: invalid signature"}, false},
  };
  for (const auto& c : cases) {
    sorv_test::CaptureStderr err;
    EXPECT_EQ(inject_envelope(reader, luid, c.envelope), c.want) << c.name;
    EXPECT_EQ(inject_sync_lines(err), c.lines) << c.name;
    EXPECT_EQ(logged(c.envelope.hash), c.stored) << c.name;
    EXPECT_FALSE(logged(base::sha256(c.envelope.data)) && !c.stored) << c.name;
  }
}

TEST_F(Injection, AKnownHashIsDuplicateBeforeBansAndSignatures) {
  const store::Envelope e = genesis("kept");
  ASSERT_EQ(inject_envelope(reader, luid, e), EnvelopeVerdict::accepted());
  ASSERT_TRUE(reader_db->ban_root(e.hash).ok());
  // The same file seen through an instance that no longer knows the signer.
  auto forgetful = std::make_shared<store::Store>(reader_db);
  forgetful->with_verifier(std::make_shared<sorv_sync::CoreVerifier>(hub.app(stranger_host)));
  sorv_test::CaptureStderr err;
  EXPECT_EQ(inject_envelope(forgetful, luid, e), EnvelopeVerdict::duplicate());
  EXPECT_TRUE(inject_sync_lines(err).empty());
}

TEST_F(Injection, AGenesisWhoseRenderingFailsIsStoredAndComesBackDuplicate) {
  const store::Envelope e = genesis("unrendered");
  render_failure = "disk full";
  {
    sorv_test::CaptureStderr err;
    EXPECT_EQ(inject_envelope(reader, luid, e), EnvelopeVerdict::dropped());
    EXPECT_EQ(inject_sync_lines(err), std::vector<std::string>{"[sync] inject failed: render handler: disk full"});
  }
  auto stored = reader_db->get_document(e.hash);
  ASSERT_TRUE(stored.ok());
  EXPECT_TRUE(stored->has_value());
  EXPECT_TRUE(logged(e.hash));
  render_failure.clear();
  sorv_test::CaptureStderr err;
  EXPECT_EQ(inject_envelope(reader, luid, e), EnvelopeVerdict::duplicate());
  EXPECT_TRUE(inject_sync_lines(err).empty());
}

// A walk over two pages with the store's page unit: the second page holds
// an envelope the store refuses between two good ones, which go in; when
// the second page cannot be kept at all, none of it stays and the walk ends
// with the cursor where that page began.
TEST_F(Injection, APageIsOneUnitOfTheStore) {
  auto with_cursor = [](store::Envelope e, uint64_t at) {
    e.received_at = at;
    return e;
  };
  const std::vector<store::Envelope> first = {with_cursor(genesis("a"), 10), with_cursor(genesis("b"), 20)};
  store::Envelope refused = with_cursor(genesis("unsigned"), 30);
  refused.signed_.reset();
  const std::vector<store::Envelope> second = {with_cursor(genesis("c"), 30), refused,
                                               with_cursor(genesis("d"), 40)};

  for (const bool second_lost : {false, true}) {
    SCOPED_TRACE(second_lost ? "the second page cannot be kept" : "both pages kept");
    sorv_test::TempDir fresh;
    reader_db = open_db(fresh / "reader.db");
    auto faults = std::make_shared<sorv_test::CountingPersistence>(reader_db);
    auto paged = std::make_shared<store::Store>(faults);
    paged->with_verifier(std::make_shared<sorv_sync::CoreVerifier>(hub.app(reader_host)));

    int asked = 0;
    std::vector<uint64_t> kept;
    std::vector<EnvelopeVerdict> verdicts;
    PageWalk walk;
    walk.ask = [&](uint64_t) -> PeerAnswer {
      ++asked;
      if (asked == 2 && second_lost) faults->fail("commit");
      if (asked == 1) return sorv_sync::protocol::envelopes_to_value(first);
      if (asked == 2) return sorv_sync::protocol::envelopes_to_value(second);
      return sorv_sync::protocol::envelopes_to_value({});
    };
    walk.take = [&](sorv_sync::protocol::ReceivedEnvelope& received, CursorTracker& tracker) {
      verdicts.push_back(inject_envelope(paged, luid, std::move(received.envelope)));
      if (verdicts.back().kind == Kind::Dropped) tracker.fail();
      return Taken::Next;
    };
    walk.keep = [&](uint64_t cursor) { kept.push_back(cursor); };
    walk.page = store_page(paged);
    sorv_test::CaptureStderr err;
    const WalkEnd end = walk_pages(0, walk);

    for (const auto& e : first) EXPECT_TRUE(logged(e.hash));
    EXPECT_FALSE(logged(refused.hash));
    for (const auto& e : second) EXPECT_EQ(logged(e.hash), !second_lost && e.signed_.has_value());
    if (second_lost) {
      ASSERT_TRUE(end.page_lost.has_value());
      EXPECT_NE(end.page_lost->find("injected: commit"), std::string::npos);
      EXPECT_EQ(kept, std::vector<uint64_t>{20});
    } else {
      EXPECT_FALSE(end.page_lost.has_value());
      // The refused envelope holds the cursor at the group before it.
      EXPECT_EQ(kept, std::vector<uint64_t>{20});
      EXPECT_EQ(verdicts[3], EnvelopeVerdict::dropped());
      EXPECT_EQ(verdicts[4], EnvelopeVerdict::accepted());
    }
  }
}

// Checks signatures through another verifier, and runs `before` (once)
// ahead of the check of the envelope `hash`: inside the page's unit.
class HookedVerifier final : public store::Verifier {
 public:
  HookedVerifier(std::shared_ptr<store::Verifier> inner, base::Id32 hash, std::function<void()> before)
      : inner_(std::move(inner)), hash_(hash), before_(std::move(before)) {}
  store::VerifyOutcome verify(const base::Id32& hash, const store::Signature& signature, base::ByteView claim,
                              base::ByteView data) override {
    if (hash == hash_ && before_) std::exchange(before_, {})();
    return inner_->verify(hash, signature, claim, data);
  }

 private:
  std::shared_ptr<store::Verifier> inner_;
  base::Id32 hash_;
  std::function<void()> before_;
};

// A pulled page is one unit of the store, which holds the storage while it
// runs. Midway through it another thread takes the turn of a tree the page
// edits next and then needs the storage itself (as a restore does): the
// page keeps what it has so far and waits for that turn outside its unit,
// so both finish and every envelope of the page is stored.
TEST_F(Injection, APulledPageWaitsForATurnHeldByAWriterThatNeedsTheStorage) {
  using namespace std::chrono_literals;
  const store::Envelope tree = genesis("edited by the page");
  auto edited = writer->apply_local_edit(alice.uid, store::Filter::hash_eq({}, tree.hash),
                                         *operators::parse_update(M({{"$set", M({{"title", T("edited")}})}})), 2000);
  ASSERT_TRUE(edited.ok()) << edited.error().text();
  const auto log = sorv_test::envelopes_of(*writer_db, tree.hash);
  ASSERT_EQ(log.size(), 2u);
  ASSERT_EQ(inject_envelope(reader, luid, tree), EnvelopeVerdict::accepted());
  store::Envelope before = genesis("ahead of the edit"), edit = log[1];
  before.received_at = 10;
  edit.received_at = 20;

  // The other thread: the tree's turn, then a write of its own.
  std::promise<void> turn_taken;
  std::future<store::PersistenceResult<void>> other;
  const base::Id32 theirs = base::sha256(Bytes{0x42});
  reader->with_verifier(std::make_shared<HookedVerifier>(
      std::make_shared<sorv_sync::CoreVerifier>(hub.app(reader_host)), before.hash, [&] {
        other = std::async(std::launch::async, [&] {
          store::RootTurn turn = reader->lock_root(tree.hash);
          turn_taken.set_value();
          return reader_db->put_document(theirs, store::StoredDocument{D({{"_type", T("note")}}), luid, {}});
        });
        EXPECT_EQ(turn_taken.get_future().wait_for(10s), std::future_status::ready);
      }));

  SyncOptions options;
  options.pull_roots = [&](base::ByteView) { return std::vector<base::Id32>{tree.hash}; };
  std::mutex lock;
  std::condition_variable cv;
  std::optional<bool> done;
  options.on_pull_done = [&](bool changed) {
    std::lock_guard lk(lock);
    done = changed;
    cv.notify_all();
  };
  EngineSeams seams;
  seams.call = [&](const PeerCaller&, const std::string& method, cbor::CborValue args) -> PeerAnswer {
    if (method == "document.pull" && *args.as_array()->at(1).as_u64() == 0)
      return sorv_sync::protocol::envelopes_to_value(std::vector<store::Envelope>{before, edit});
    return sorv_sync::protocol::envelopes_to_value(std::vector<store::Envelope>{});
  };
  auto engine = SyncEngine::create(reader, std::move(options), {}, std::move(seams));
  sdk::RpcClient unused(sdk::make_frame_writer([](const cbor::CborValue&) { return sdk::ClientStatus{}; }));
  engine->peer_online(luid, std::make_shared<PeerCaller>(sdk::PeerKey{{}, {}, {}, {}, "peer"}, Bytes(32, 0x02), unused));
  {
    std::unique_lock lk(lock);
    if (!cv.wait_for(lk, 60s, [&] { return done.has_value(); })) {
      // The two wait for each other for good: stop rather than hang.
      ADD_FAILURE() << "the page and the writer wait for each other";
      std::abort();
    }
    EXPECT_TRUE(*done);
  }
  ASSERT_TRUE(other.valid());
  EXPECT_TRUE(other.get().ok());
  EXPECT_TRUE(logged(before.hash));
  EXPECT_TRUE(logged(edit.hash));
  auto stored = reader_db->get_document(tree.hash);
  ASSERT_TRUE(stored.ok() && stored->has_value());
  EXPECT_EQ((*stored)->prev_edit, edit.hash);
  EXPECT_TRUE(reader_db->get_document(theirs)->has_value());
}

}  // namespace
}  // namespace sorv_sync
