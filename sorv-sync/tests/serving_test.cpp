// The peer methods that serve sync (document.discover, document.pull,
// document.find): their answer's exact bytes, the page rule, the reading of
// their arguments, and the methods themselves between two instances on the
// fake core hub, Bob asking and Alice answering from her store.
#include "protocol.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>

#include "base/hex.hpp"
#include "base/runtime.hpp"
#include "document-store/operators.hpp"
#include "document-store/persistence.hpp"
#include "document-store/sqlite.hpp"
#include "document-store/store.hpp"
#include "sorv-sdk/peer_key.hpp"
#include "sorv-testing/capture_stderr.hpp"
#include "sorv-testing/cbor_builders.hpp"
#include "sorv-testing/core_hub.hpp"
#include "sorv-testing/document_builders.hpp"
#include "sorv-testing/recording_engine.hpp"
#include "sorv-testing/temp_dir.hpp"
#include "sorv-testing/test_env.hpp"

namespace sorv_sync::protocol {
namespace {

using namespace std::chrono_literals;
using namespace sorv_test;
using base::Bytes;
using base::Id32;
using sorv_test::A;
using sorv_test::B;
using sorv_test::Bool;
using sorv_test::D;
using sorv_test::I;
using sorv_test::M;
using sorv_test::MK;
using sorv_test::Null;
using sorv_test::T;
using sorv_test::U;

// ---- The answer's bytes ----

store::Envelope golden_envelope(bool with_signature) {
  // The hash is computed from the data, so the two agree as they do in a real entry, and time and
  // received_at differ by one, so an encoder that swapped the two would change the digest. The
  // signed form carries a signer_id but no claim. TheAnswerTravelsByteForByte stores this same
  // envelope, so a change of any value here moves the numbers of both tests.
  store::Envelope e;
  e.data = *base::from_hex("a1616101");
  e.hash = store::sha256(e.data);
  e.time = 1700000000000;
  e.received_at = 1700000000001;
  if (with_signature) {
    store::Signature s;
    s.uid = Bytes(32, 0x11);
    s.signer_id = Bytes(32, 0x22);
    s.algo = "ed25519";
    s.sign = Bytes(64, 0x33);
    e.signed_ = std::vector<store::Signature>{s};
  }
  return e;
}

TEST(EnvelopeListAnswer, GoldenBytes) {
  const store::Envelope signed_one = golden_envelope(true);
  // This checks the input before the encoder: if the prefix differs, the fixture's data or the
  // hashing changed, and the sizes and digests below say nothing about the answer's layout.
  ASSERT_EQ(base::to_hex(signed_one.hash).substr(0, 8), "eb989b4a");
  const Bytes with = cbor::encode_to_vec(envelopes_to_value(std::vector{signed_one}));
  // 259 bytes is the whole answer with its list of one signed envelope.
  // TheAnswerTravelsByteForByte cuts its frame at this length and expects the same digest, so the
  // numbers have to be changed together.
  EXPECT_EQ(with.size(), 259u);
  EXPECT_EQ(base::to_hex(store::sha256(with)), "84ffa3268d29a21286e0a1c69655af8ad1e4944fbcb297d60773df223c1f6208");

  const Bytes without = cbor::encode_to_vec(envelopes_to_value(std::vector{golden_envelope(false)}));
  EXPECT_EQ(without.size(), 85u);
  // 22 hex digits are 11 bytes, just enough to reach the first two bytes of the hash, the eb98
  // seen above. With the size of 85 this pins the start of the unsigned form, and that the missing
  // signature list takes nothing on the wire but is left out.
  EXPECT_EQ(base::to_hex(without).substr(0, 22), "81a464686173685820eb98");
  // An empty list is still an array, the single byte 80. A caller reads that as the end of the
  // pages, so it must not turn into null or an error.
  EXPECT_EQ(base::to_hex(cbor::encode_to_vec(envelopes_to_value({}))), "80");
}

// The page rule sums encoded_size: it must be the bytes the answer takes,
// for every head width and every optional part.
TEST(EnvelopeListAnswer, EncodedSizeIsWhatTheAnswerTakes) {
  // Builds an envelope from sizes alone. No value for sigs leaves the signature list unset, while
  // 0 sets a list that is present and empty, and the two have to be sized differently.
  auto with = [](size_t data, int64_t time, int64_t at, std::optional<size_t> sigs, bool optional_parts) {
    store::Envelope e;
    e.data = Bytes(data, 0x5a);
    e.time = time;
    e.received_at = at;
    if (sigs) {
      std::vector<store::Signature> list;
      // The index drives the lengths: signature 0 has an empty algo, signature 1 one of 30
      // letters, signature 9 one of 270, which crosses the limits where a CBOR length head grows.
      // The signer_id grows by 100 bytes a step in the same way, starting from one that is present
      // but empty.
      for (size_t i = 0; i < *sigs; ++i) {
        store::Signature s{Bytes(32, 1), std::string(i * 30, 'a'), Bytes(64, 2), std::nullopt, std::nullopt};
        if (optional_parts) {
          s.signer_id = Bytes(i * 100, 3);
          s.claim = Bytes(300, 4);
        }
        list.push_back(s);
      }
      e.signed_ = list;
    }
    return e;
  };
  // CBOR writes a number below 24 inside its head byte and then needs 1, 2, 4 or 8 more bytes. The
  // cases sit on both sides of those steps: 23 and 24, 255 and 256, 65535 and 65536, 4294967295
  // and 4294967296. Thirty signatures also take the list past 23 elements, so that its own head
  // grows to two bytes.
  const std::vector<store::Envelope> cases = {
      with(0, 0, 0, std::nullopt, false),
      with(23, 23, 24, std::nullopt, false),
      with(24, 255, 256, std::size_t(0), false),
      with(255, 65535, 65536, std::size_t(1), false),
      with(256, 4294967295, 4294967296, std::size_t(2), true),
      with(65536, INT64_MAX, 1, std::size_t(30), true),
      with(7, -1, -1000, std::size_t(1), true),  // times this store never writes, sized all the same
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Bytes one = cbor::encode_to_vec(envelopes_to_value(std::vector{cases[i]}));
    // The added 1 is the array head of a list with one envelope. encoded_size covers the envelope
    // alone, so whoever sums it must count the list's head apart, as the budgets in the page tests
    // do.
    EXPECT_EQ(encoded_size(cases[i]) + 1, one.size()) << "case " << i;
  }
}

// ---- The page rule ----

std::vector<store::Envelope> at_times(std::vector<int64_t> times, size_t data = 8) {
  // Only data and received_at are set, because the page rule looks at sizes and receipts. Callers
  // pass the times in ascending order, so that equal receipts stand next to each other and form
  // one group.
  std::vector<store::Envelope> out;
  for (int64_t t : times) {
    store::Envelope e;
    e.data = Bytes(data, 0x01);
    e.received_at = t;
    out.push_back(e);
  }
  return out;
}

TEST(PageRule, WholeReceiptGroupsWithinLimitAndBudget) {
  // The groups are 5, then three at 7, two at 9, and 11, so a page can end after 1, 4, 6 or 7
  // envelopes and nowhere else. The expected counts below other than 0 are all among these four.
  const auto sorted = at_times({5, 7, 7, 7, 9, 9, 11});
  // The equal size holds because the data is the same and each time is below 24, which CBOR keeps
  // in one byte. A time of 24 or more in the list would break the budget cases computed from it.
  const size_t one = encoded_size(sorted[0]);  // every envelope here takes as much
  struct Case {
    const char* name;
    std::optional<uint64_t> limit;
    size_t budget;
    size_t expected;
  };
  // Take limit 5: the groups at 5 and 7 make 4, the group at 9 would make 6, so the page ends at
  // 4. The budgets are one byte for the list's head plus whole envelopes: room for two holds the
  // first group, but not the three that follow it, so the answer is 1.
  const std::vector<Case> cases = {
      {"no limit, room for all", std::nullopt, kPageBudget, 7},
      {"limit 0 answers nothing", 0, kPageBudget, 0},
      {"limit 1 still takes the first group", 1, kPageBudget, 1},
      {"limit 2 stops before the group that would pass it", 2, kPageBudget, 1},
      {"limit 4 takes the group that reaches it", 4, kPageBudget, 4},
      {"limit 5 does not cut a group", 5, kPageBudget, 4},
      {"limit 6", 6, kPageBudget, 6},
      {"budget for two", std::nullopt, 1 + 2 * one, 1},
      {"budget for four", std::nullopt, 1 + 4 * one, 4},
      {"budget below the first group", std::nullopt, 1, 1},
  };
  for (const auto& c : cases) {
    auto n = page_length(sorted, c.limit, c.budget);
    ASSERT_TRUE(n.ok()) << c.name;
    EXPECT_EQ(*n, c.expected) << c.name;
  }
  // The first group passes both the limit and the budget and is still taken whole. A caller goes
  // on from the last receipt it saw, so a group cut after one envelope would lose the other two
  // for good, and an empty page would look like the end.
  auto first_group_larger = page_length(at_times({3, 3, 3, 4}), 1, 1);
  ASSERT_TRUE(first_group_larger.ok());
  EXPECT_EQ(*first_group_larger, 3u);
  EXPECT_EQ(*page_length({}, std::nullopt, kPageBudget), 0u);
}

TEST(PageRule, FirstGroupBeyondAFrameIsRefused) {
  // Two envelopes received together that no reply frame can carry.
  const size_t half = kMaxReplyFrame / 2;
  auto refused = page_length(at_times({42, 42, 43}, half), std::nullopt, kPageBudget);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "answer too large for one frame (receivedAt 42)");

  // The largest first group a frame still carries goes alone, past the budget.
  const auto tight = at_times({42}, 0);
  // What is left of the frame after the ack wrapper, the list's one-byte head and an envelope
  // without data. An empty byte string has a one-byte head and one of more than 65535 bytes a
  // five-byte head, so the data may take this room less 4.
  const size_t room = kMaxReplyFrame - kAckWrapper - 1 - encoded_size(tight[0]);
  auto fits = at_times({42, 43}, room - 4);  // the data head grows by 4 bytes
  // Proves the arithmetic before the rule is tried: the first envelope, in its list and wrapper,
  // fills the frame to the last byte. If a head width changes, this fails rather than the checks
  // that follow.
  ASSERT_EQ(1 + encoded_size(fits[0]) + kAckWrapper, kMaxReplyFrame);
  auto alone = page_length(fits, std::nullopt, kPageBudget);
  ASSERT_TRUE(alone.ok());
  EXPECT_EQ(*alone, 1u);
  // One byte more makes the reply one byte longer than the frame, so together with the check above
  // this shows that the bound itself is still allowed.
  fits[0].data.push_back(0);
  EXPECT_FALSE(page_length(fits, std::nullopt, kPageBudget).ok());
  // A limit of 0 answers nothing, whatever waits.
  EXPECT_EQ(*page_length(fits, 0, kPageBudget), 0u);
}

// ---- The arguments ----

cbor::CborValue root_arg(uint8_t fill = 0x77, size_t n = 32) { return B(Bytes(n, fill)); }

TEST(SyncArguments, Pull) {
  struct Case {
    const char* name;
    cbor::CborValue args;
    // A case without a refusal must be read successfully, and then the fields below count, with
    // their defaults standing for an argument left out: since 0, no limit, no type.
    std::optional<std::string> refusal;
    uint64_t since = 0;
    std::optional<uint64_t> limit = std::nullopt;
    std::optional<std::string> type = std::nullopt;
  };
  // Once the argument is an array, any fault in the root gets this one text. Faults in since and
  // opts get no refusal at all: such a value counts as if it had been left out.
  const std::string expected = "expected [root: 32 bytes, since?, opts?]";
  // Several cases repeat a key inside opts, which the builder can write and a peer could send. For
  // limit the last integer decides, and a negative one clears what came before; for type the last
  // text decides. Values of another kind are passed over and do not reset anything, so 3 followed
  // by a text stays 3.
  const std::vector<Case> cases = {
      {"a map", M({{"root", root_arg()}}), "args must be array"},
      {"a text", T("x"), "args must be array"},
      {"empty", A(), expected},
      {"31-byte root", A({root_arg(0x77, 31)}), expected},
      {"33-byte root", A({root_arg(0x77, 33)}), expected},
      {"root as text", A({T(std::string(64, 'a'))}), expected},
      {"root alone", A({root_arg()}), std::nullopt},
      {"since", A({root_arg(), U(5)}), std::nullopt, 5},
      {"since 2^64-1", A({root_arg(), U(UINT64_MAX)}), std::nullopt, UINT64_MAX},
      {"since as text counts 0", A({root_arg(), T("5")}), std::nullopt, 0},
      {"negative since counts 0", A({root_arg(), I(-5)}), std::nullopt, 0},
      {"opts not a map", A({root_arg(), U(1), A({U(3)})}), std::nullopt, 1},
      {"limit", A({root_arg(), U(1), M({{"limit", U(3)}})}), std::nullopt, 1, 3},
      {"limit -1 means none", A({root_arg(), U(1), M({{"limit", I(-1)}})}), std::nullopt, 1},
      {"limit 3 then a text keeps 3", A({root_arg(), U(0), M({{"limit", U(3)}, {"limit", T("x")}})}), std::nullopt, 0, 3},
      {"the last integer limit decides", A({root_arg(), U(0), M({{"limit", U(3)}, {"limit", U(0)}})}), std::nullopt, 0, 0},
      {"a negative limit after one clears it", A({root_arg(), U(0), M({{"limit", U(3)}, {"limit", I(-2)}})}), std::nullopt},
      {"type", A({root_arg(), U(0), M({{"type", T("comment")}})}), std::nullopt, 0, std::nullopt, "comment"},
      {"the last text type wins", A({root_arg(), U(0), M({{"type", T("a")}, {"type", T("b")}, {"type", U(1)}})}),
       std::nullopt, 0, std::nullopt, "b"},
      {"keys that are no text are ignored", A({root_arg(), U(0), MK({{U(1), U(4)}, {B(Bytes{'l'}), U(4)}})}),
       std::nullopt},
      {"elements after the third are ignored", A({root_arg(), U(2), M(), T("more")}), std::nullopt, 2},
  };
  for (const auto& c : cases) {
    auto got = read_pull_args(c.args);
    if (c.refusal) {
      ASSERT_FALSE(got.ok()) << c.name;
      // The whole refusal is compared, code and text. The outer parentheses are needed because the
      // preprocessor would otherwise split the macro's arguments at the comma inside the braces.
      EXPECT_EQ(got.error(), (Refusal{400, *c.refusal})) << c.name;
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.name;
    EXPECT_EQ(got->root, sorv_test::Id(0x77)) << c.name;
    EXPECT_EQ(got->since, c.since) << c.name;
    EXPECT_EQ(got->limit, c.limit) << c.name;
    EXPECT_EQ(got->type, c.type) << c.name;
  }
}

// Discovery has no required argument, so its reader returns plain arguments and has no way to
// refuse: a text or a map in place of the array simply gives the defaults, even when the map holds
// a since of 4.
TEST(SyncArguments, Discover) {
  struct Case {
    const char* name;
    cbor::CborValue args;
    uint64_t since;
    std::vector<std::string> types;
    std::optional<uint64_t> limit = std::nullopt;
  };
  // A repeated types key follows another rule than the type of a pull: here the first array
  // decides, even an empty one, and what is no array is passed over. Inside the array the elements
  // that are no text are dropped, so card, 7, workspacePublic becomes two types. For limit the
  // last integer still decides.
  const std::vector<Case> cases = {
      {"empty array", A(), 0, {}},
      {"a text", T("x"), 0, {}},
      {"a map", M({{"since", U(4)}}), 0, {}},
      {"since", A({U(5)}), 5, {}},
      {"since -1 counts 0", A({I(-1)}), 0, {}},
      {"types keep their texts", A({U(5), M({{"types", A({T("card"), I(7), T("workspacePublic")})}})}), 5,
       {"card", "workspacePublic"}},
      {"types not an array", A({U(5), M({{"types", T("card")}})}), 5, {}},
      {"the first array decides", A({U(5), M({{"types", A()}, {"types", A({T("card")})}})}), 5, {}},
      {"a text before the array is passed over", A({U(5), M({{"types", T("x")}, {"types", A({T("card")})}})}), 5,
       {"card"}},
      {"limit", A({U(0), M({{"limit", U(2)}})}), 0, {}, 2},
      {"limit -1 and a text", A({U(0), M({{"limit", U(2)}, {"limit", I(-1)}, {"limit", T("x")}})}), 0, {}},
      {"opts not a map", A({U(0), A({T("card")})}), 0, {}},
  };
  for (const auto& c : cases) {
    auto got = read_discover_args(c.args);
    EXPECT_EQ(got.since, c.since) << c.name;
    EXPECT_EQ(got.types, c.types) << c.name;
    EXPECT_EQ(got.limit, c.limit) << c.name;
  }
}

TEST(SyncArguments, Find) {
  // The type is checked before the uid, and each check has its own text: [7, bytes] fails on the
  // type and gets the first one, a type standing alone gets the second.
  const std::string type_text = "expected [type: string, uid: bytes, since?]";
  const std::string uid_text = "expected [type, uid: bytes, since?]";
  struct Case {
    const char* name;
    cbor::CborValue args;
    std::optional<std::string> refusal;
    uint64_t since = 0;
  };
  // The uid only has to be bytes: two of them are accepted here, whereas the root of a pull must
  // be exactly 32.
  const std::vector<Case> cases = {
      {"a map", M(), "args must be array"},
      {"empty", A(), type_text},
      {"type not a text", A({I(7), B(Bytes{0})}), type_text},
      {"type alone", A({T("profile")}), uid_text},
      {"uid as text", A({T("profile"), T("abc")}), uid_text},
      {"type and uid", A({T("profile"), B(Bytes{1, 2})}), std::nullopt},
      {"since", A({T("profile"), B(Bytes{1, 2}), U(9)}), std::nullopt, 9},
      {"since as text counts 0", A({T("profile"), B(Bytes{1, 2}), T("9")}), std::nullopt, 0},
  };
  for (const auto& c : cases) {
    auto got = read_find_args(c.args);
    if (c.refusal) {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error(), (Refusal{400, *c.refusal})) << c.name;
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.name;
    EXPECT_EQ(got->type, "profile") << c.name;
    EXPECT_EQ(got->uid, (Bytes{1, 2})) << c.name;
    EXPECT_EQ(got->since, c.since) << c.name;
  }
}

// ---- The methods between two instances ----

// A store whose documents and log entries the test writes straight into
// persistence, so every entry gets the receipt time its case needs. Entries
// are named by labels ("root@5") for readable expectations.
// Signs for anyone; nothing here checks the signatures.
struct AnySigner final : store::Signer {
  // The id and the bytes to sign are ignored. The signature names the uid it was asked for and
  // carries 64 constant bytes, so it has the shape of a real one but proves nothing.
  base::Expected<store::Signature, std::string> sign(base::ByteView uid, const Id32&, base::ByteView) override {
    store::Signature s;
    s.uid = Bytes(uid.begin(), uid.end());
    s.algo = "ed25519";
    s.sign = Bytes(64, 0x5a);
    return s;
  }
};

// sql_ and store_ work on the same persistence: doc, entry and trash write through sql_, and the
// serving side reads the rows through store_. docs_ and labels_ remember what was written by hash,
// so that an answer, which carries hashes, can be turned back into labels.
class TreeStore {
 public:
  TreeStore() {
    auto opened = sqlite::SqlitePersistence::open(dir_ / "ds.db");
    // A constructor cannot use the ASSERT macros, as they return from the function, so a failed
    // open is recorded with EXPECT.
    EXPECT_TRUE(opened.ok());
    sql_ = *opened;
    store_ = store::Store(sql_);
    store_.with_signer(std::make_shared<AnySigner>());
  }

  const store::Store& store() const { return store_; }
  // The store for writes a local user makes (which, unlike the rows put
  // straight into the persistence, move what the store tracks).
  store::Store& writer() { return store_; }

  // A stored document of `type` written by `author`, held by `luid`.
  Id32 doc(const std::string& label, const std::string& type, const Bytes& luid, const Bytes& author, cbor::CborValue share,
           std::optional<Id32> parent = std::nullopt) {
    // The label goes into the document itself, not just into the test's map. The hash is taken
    // over the encoded document, so without the label two documents with the same type, author and
    // share, such as "first" and "second" in the find test, would get one hash and be one
    // document.
    std::vector<std::pair<std::string, cbor::CborValue>> fields{
        {"_type", T(type)}, {"uid", B(author)}, {"share", std::move(share)}, {"label", T(label)}};
    // The link is the parent's hash, so a parent has to be stored before its children; callers
    // pass on what an earlier call returned.
    if (parent) fields.emplace_back("parent", sorv_test::BI(*parent));
    store::Document d = D(std::move(fields));
    const Id32 hash = store::sha256(cbor::encode_to_vec(d.value()));
    EXPECT_TRUE(sql_->put_document(hash, store::StoredDocument{d, luid, std::nullopt}).ok());
    docs_[hash] = {label, type};
    return hash;
  }

  // One log entry of `root`, received at `at`, with `size` bytes of data;
  // of the document's type unless another is given.
  Id32 entry(const Id32& root, int64_t at, size_t size = 16, std::optional<std::string> type = std::nullopt) {
    // Each entry needs data of its own, because its hash is taken from the data and labels_ is
    // keyed by that hash. The fill byte alone repeats after 256 entries, so the counter is also
    // written into the first eight bytes, lowest byte first: entry 258 is filled with 02 and
    // begins 02 01 00.
    Bytes data(size, static_cast<uint8_t>(++count_));
    for (size_t i = 0; i < 8 && i < size; ++i) data[i] = static_cast<uint8_t>(count_ >> (8 * i));
    store::LogEntry e;
    e.root = root;
    e.hash = store::sha256(data);
    // The root must be one that doc returned: the map's index operator would add a blank record
    // for another hash, and the entry would get an empty type and label.
    e.doc_type = type ? type : std::optional<std::string>(docs_[root].type);
    // The same time on every entry made here means that an order seen in an answer cannot come
    // from it, only from the receipt time or the tree.
    e.time = 1000;
    e.received_at = at;
    e.cbor = data;
    EXPECT_TRUE(sql_->append_log(e).ok());
    // The label names the document and the receipt, not the single entry: two entries of child
    // received at 7 are both "child@7".
    labels_[e.hash] = docs_[root].label + "@" + std::to_string(at);
    return e.hash;
  }

  // Stores an entry exactly as given and records no label, so labels would show it as "?".
  void append(const store::LogEntry& e) { EXPECT_TRUE(sql_->append_log(e).ok()); }

  // Drops the log table, so every read of the log fails from now on.
  void break_log() {
    // The connection is shared with the threads that serve Alice's requests, so its mutex is held
    // for as long as the statement runs.
    auto guard = sql_->connection()->mutex().lock();
    ASSERT_TRUE(sqlite::execute(sql_->connection()->handle(), "DROP TABLE _ds_log", {}).ok());
  }

  // Moves the document to the trash.
  void trash(const Id32& hash) {
    // The document is read before it is deleted, since the trash entry takes over its content and
    // holder. Its log entries are left alone, which is why a pull can still answer with entries of
    // a deleted document. docs_ keeps the record too, so the label and type stay known.
    auto got = sql_->get_document(hash);
    ASSERT_TRUE(got.ok() && *got);
    store::TrashEntry t{hash, (*got)->doc, (*got)->luid, std::nullopt, docs_[hash].type, Bytes(32, 1), 1, hash};
    ASSERT_TRUE(sql_->delete_document(hash).ok());
    ASSERT_TRUE(sql_->put_trash(t).ok());
  }

  // The labels of an answer's envelopes, in order.
  std::vector<std::string> labels(const cbor::CborValue& answer) const {
    // Expects an array of envelopes that each carry a hash of 32 bytes; nothing is checked on the
    // way. A hash without a recorded label becomes "?", so a foreign entry shows up as a mismatch
    // and is not dropped.
    std::vector<std::string> out;
    for (const auto& e : *answer.as_array()) {
      Id32 h;
      const Bytes& b = *e.get("hash")->as_bytes();
      std::copy(b.begin(), b.end(), h.begin());
      auto it = labels_.find(h);
      out.push_back(it == labels_.end() ? "?" : it->second);
    }
    return out;
  }

 private:
  struct Doc {
    std::string label;
    std::string type;
  };
  // Members are destroyed in reverse order, so the directory goes last, after this object has let
  // go of the store and the database file inside it.
  sorv_test::TempDir dir_;
  std::shared_ptr<sqlite::SqlitePersistence> sql_;
  store::Store store_;
  std::map<Id32, Doc> docs_;
  std::map<Id32, std::string> labels_;
  // Runs on across all documents of the store, so that entries of different documents differ in
  // their data as well.
  uint64_t count_ = 0;
};

using Labels = std::vector<std::string>;

// The "[sync] " lines among what was captured (other threads write too).
std::vector<std::string> sync_lines(const sorv_test::CaptureStderr& err) {
  std::vector<std::string> out;
  // rfind with position 0 can match only at the start of the line, which makes it a prefix test.
  for (const auto& l : err.lines())
    if (l.rfind("[sync] ", 0) == 0) out.push_back(l);
  return out;
}

// Alice (instance A) serves from her store; Bob (B) calls her through the
// client his runner made when she came online.
struct PeerMethods : ::testing::Test {
  // The order of the members matters twice: the hub must exist before the instances are added to
  // it, and on destruction the caller and the runners go first, while the engines, the runtime,
  // the store and the hub they work with are still there.
  CoreHub hub;
  HubIdentity alice = HubIdentity::make("Alice", 0x11);
  HubIdentity bob = HubIdentity::make("Bob", 0x12);
  size_t a = hub.add_instance(0x0A);
  size_t b = hub.add_instance(0x0B);
  TreeStore tree;
  base::Runtime runtime{base::Runtime::Options{2, 4, std::chrono::seconds(10)}};
  std::shared_ptr<RecordingEngine> alice_engine = std::make_shared<RecordingEngine>();
  std::shared_ptr<RecordingEngine> bob_engine = std::make_shared<RecordingEngine>();
  std::unique_ptr<sorv_sync::runner::Runner> alice_runner;
  std::unique_ptr<sorv_sync::runner::Runner> bob_runner;
  std::shared_ptr<sorv_sync::PeerCaller> to_alice;

  // Bob's identity, as Alice's shares name it.
  cbor::CborValue to_bob() const { return M({{"users", M({{base::to_hex(bob.uid), Bool(true)}})}}); }
  // Leaves Bob out, so a document with this share can reach him neither by pull nor by find nor by
  // discovery.
  cbor::CborValue to_nobody() const { return M({{"self", Bool(true)}}); }
  // Lets Bob see the document, but discovery offers it only when the request names its type; what
  // is shared with him by name is offered without that.
  cbor::CborValue to_all() const { return M({{"public", Bool(true)}}); }

  // Contacts are entered on both sides, and Alice's engine gets its store before her runner
  // starts. Both runners run before the two instances are linked, so each engine is there to hear
  // the other come online; the waits at the end then hold the test back until both have.
  void SetUp() override {
    hub.add_identity(a, alice);
    hub.add_identity(b, bob);
    hub.add_contact(a, HubContact::of(bob, {{hub.hid(b), "laptop"}}));
    hub.add_contact(b, HubContact::of(alice, {{hub.hid(a), "desk"}}));
    alice_engine->serve_from(tree.store(), runtime);
    sorv_sync::runner::Options oa;
    oa.engine = alice_engine;
    auto ra = sorv_sync::runner::spawn(hub.app(a), "quorin", std::move(oa));
    ASSERT_TRUE(ra.ok());
    alice_runner = std::move(ra).value();
    sorv_sync::runner::Options ob;
    ob.engine = bob_engine;
    auto rb = sorv_sync::runner::spawn(hub.app(b), "quorin", std::move(ob));
    ASSERT_TRUE(rb.ok());
    bob_runner = std::move(rb).value();

    hub.link(a, alice.uid, b, bob.uid);
    const sdk::PeerKey key = sdk::PeerKey::of(hub.peer_of(b, bob.uid, a, alice.uid));
    ASSERT_TRUE(bob_engine->wait_for("online", key));
    to_alice = bob_engine->caller(key);
    ASSERT_TRUE(to_alice);
    // Alice knows Bob's session once her engine heard of him.
    ASSERT_TRUE(alice_engine->wait_for("online", sdk::PeerKey::of(hub.peer_of(a, alice.uid, b, bob.uid))));
  }

  void TearDown() override {
    // TearDown also runs when an assertion stopped SetUp half way, so either runner may still be
    // null.
    if (alice_runner) alice_runner->stop();
    if (bob_runner) bob_runner->stop();
  }

  sdk::ClientResult<cbor::CborValue> call(const std::string& method, cbor::CborValue args) {
    return to_alice->client().one_shot(method, std::move(args));
  }
  Labels ask(const std::string& method, cbor::CborValue args) {
    auto got = call(method, std::move(args));
    EXPECT_TRUE(got.ok()) << method << ": " << (got.ok() ? "" : got.error().display());
    // A failed call gives a label that no case expects. An empty list here would pass for a
    // correct answer in the cases that expect nothing.
    if (!got.ok()) return {"error"};
    EXPECT_TRUE(got->is_array());
    return tree.labels(*got);
  }
  // Replaces Alice's sync methods by ones with these seams.
  void serve_with(size_t budget, std::function<bool()> sync_log = [] { return false; }) {
    // The methods are registered again under the same names on the server of the running runner,
    // with its own table of sessions, so Bob's session stays known and he can call at once.
    // Without a second argument the log lines are off, whatever the environment says.
    Serving s;
    s.engine = alice_engine;
    s.peers = alice_runner->session_peers();
    s.page_budget = budget;
    s.sync_log = std::move(sync_log);
    sdk::RpcServer server = alice_runner->server();
    register_methods(server, std::move(s));
  }
  // Every page of `method` from 0 until an empty one; `args(since)` builds
  // each request.
  std::vector<cbor::CborValue> pages(const std::string& method, const std::function<cbor::CborValue(uint64_t)>& args) {
    // Walks as a syncing peer does: the last receipt of a page becomes the next since, which works
    // because since is exclusive and a page never ends inside a receipt group. A failed call is
    // reported and ends the walk with the pages read so far.
    std::vector<cbor::CborValue> out;
    uint64_t since = 0;
    // Bounds the walk, so that a method which ignored since and repeated its first page would fail
    // the test and not hang it.
    for (int guard = 0; guard < 1000; ++guard) {
      auto got = call(method, args(since));
      EXPECT_TRUE(got.ok()) << (got.ok() ? "" : got.error().display());
      if (!got.ok() || got->as_array()->empty()) break;
      // The receipt has to be read before the answer is moved into the result on the next line.
      since = *got->as_array()->back().get("receivedAt")->as_u64();
      out.push_back(std::move(got).value());
    }
    return out;
  }
};

TEST_F(PeerMethods, MethodsAreRegisteredAfterSignals) {
  // Comparing the whole list pins the order and also that nothing else is registered.
  EXPECT_EQ(alice_runner->server().method_names(),
            (std::vector<std::string>{"signals", "document.discover", "document.pull", "document.find"}));
}

TEST_F(PeerMethods, TheAnswerTravelsByteForByte) {
  // The golden envelope as an entry of a root shared with Bob.
  const store::Envelope golden = golden_envelope(true);
  const Id32 root = tree.doc("root", "topic", alice.uid, alice.uid, to_bob());
  store::LogEntry e;
  e.root = root;
  e.hash = golden.hash;
  e.doc_type = "topic";
  e.time = golden.time;
  e.received_at = golden.received_at;
  e.cbor = golden.data;
  e.signed_ = golden.signed_;
  tree.append(e);

  // Forgets the traffic of the linking, so that the frames looked at below belong to this one
  // pull.
  hub.clear_sends();
  auto got = call("document.pull", A({sorv_test::BI(root)}));
  ASSERT_TRUE(got.ok()) << got.error().display();
  // Alice's answer to Bob is {ack: id, data: answer}: the answer is its tail.
  std::vector<CoreHub::Send> from_alice;
  for (const auto& s : hub.sends())
    if (s.from == a && cbor::decode(s.payload)->get("ack")) from_alice.push_back(s);
  // Exactly one acknowledgement, so the frame examined is certain to be the answer to this call.
  ASSERT_EQ(from_alice.size(), 1u);
  const Bytes& frame = from_alice[0].payload;
  ASSERT_GE(frame.size(), 259u);
  // The answer is the last thing in the frame, so its 259 bytes, the size pinned by GoldenBytes,
  // can be cut from the end without knowing how long the wrapper is. Equal digests then show that
  // the store, the server and the encoding gave back the envelope unchanged.
  const Bytes tail(frame.end() - 259, frame.end());
  EXPECT_EQ(base::to_hex(store::sha256(tail)), "84ffa3268d29a21286e0a1c69655af8ad1e4944fbcb297d60773df223c1f6208");
}

// A tree of Alice's shared with Bob:
//   root (topic)              entries at 5, 9, 15
//   ├ child (comment)         7
//   ├ hidden (note)           11     not shared with Bob
//   │ └ grandchild (comment)  12
//   ├ deleted (comment)       13     in the trash
//   └ deleted-hidden (note)   14     in the trash, not shared with Bob
//     └ deleted-below (comment) 15   in the trash
// and two roots Bob may not pull: one held by another local identity, one
// Bob may not see.
struct PullTree : PeerMethods {
  Id32 root, other_luid, unseen;
  void SetUp() override {
    PeerMethods::SetUp();
    root = tree.doc("root", "topic", alice.uid, alice.uid, to_bob());
    const Id32 child = tree.doc("child", "comment", alice.uid, bob.uid, to_bob(), root);
    const Id32 hidden = tree.doc("hidden", "note", alice.uid, alice.uid, to_nobody(), root);
    const Id32 grandchild = tree.doc("grandchild", "comment", alice.uid, alice.uid, to_bob(), hidden);
    const Id32 deleted = tree.doc("deleted", "comment", alice.uid, alice.uid, to_bob(), root);
    const Id32 deleted_hidden = tree.doc("deleted-hidden", "note", alice.uid, alice.uid, to_nobody(), root);
    const Id32 deleted_below = tree.doc("deleted-below", "comment", alice.uid, alice.uid, to_bob(), deleted_hidden);
    // The entries are not written in the order of their receipts: the root's 9 comes before the
    // child's 7, and at 15 the deleted document's entry comes before the root's. The expected
    // lists therefore show that the answer sorts by receipt and, within one receipt, puts the root
    // first.
    tree.entry(root, 5);
    tree.entry(root, 9);
    tree.entry(child, 7);
    tree.entry(hidden, 11);
    tree.entry(grandchild, 12);
    tree.entry(deleted, 13);
    tree.entry(deleted_hidden, 14);
    tree.entry(deleted_below, 15);
    tree.entry(root, 15);
    tree.trash(deleted);
    tree.trash(deleted_hidden);
    tree.trash(deleted_below);
    // Shared with Bob but held by another local identity, so the holder is the one reason for
    // leaving it out. The next root is the reverse: held by Alice, but not shared with him.
    other_luid = tree.doc("elsewhere", "topic", Bytes(32, 0x99), alice.uid, to_bob());
    tree.entry(other_luid, 20);
    unseen = tree.doc("unseen", "topic", alice.uid, alice.uid, to_nobody());
    tree.entry(unseen, 21);
  }
  // Puts the root before the arguments given, so pull({U(14)}) asks for [root, 14].
  cbor::CborValue pull(std::vector<cbor::CborValue> rest = {}) {
    std::vector<cbor::CborValue> args{sorv_test::BI(root)};
    for (auto& r : rest) args.push_back(std::move(r));
    return A(std::move(args));
  }
};

TEST_F(PullTree, Selection) {
  struct Case {
    const char* name;
    cbor::CborValue args;
    Labels expected;
  };
  // Seven of the nine entries in the tree. hidden@11 and deleted-hidden@14 are missing, while the
  // documents below them are present: each document is judged by its own share, and a hidden
  // parent does not hide its children. Being in the trash does not take entries out either.
  const Labels all = {"root@5",        "child@7",   "root@9",          "grandchild@12",
                      "deleted@13",    "root@15",   "deleted-below@15"};
  // Receipts are signed 64-bit numbers, so 2^63 and 2^64-1 would turn negative if since were
  // merely converted, and would select the whole tree where nothing may be selected. The last
  // three cases give an empty answer and no refusal, so Bob cannot tell a root he may not see from
  // one that does not exist.
  const std::vector<Case> cases = {
      {"the root alone: every visible entry", pull(), all},
      {"since the newest receipt", pull({U(15)}), {}},
      {"since one less: the newest group", pull({U(14)}), {"root@15", "deleted-below@15"}},
      {"since 2^63 selects nothing", pull({U(uint64_t(1) << 63)}), {}},
      {"since 2^64-1 selects nothing", pull({U(UINT64_MAX)}), {}},
      {"limit 2", pull({U(0), M({{"limit", U(2)}})}), {"root@5", "child@7"}},
      {"limit 0", pull({U(0), M({{"limit", U(0)}})}), {}},
      {"limit -1 is no limit", pull({U(0), M({{"limit", I(-1)}})}), all},
      {"limit 3 then a text keeps 3", pull({U(0), M({{"limit", U(3)}, {"limit", T("x")}})}),
       {"root@5", "child@7", "root@9"}},
      {"since as text counts 0", pull({T("9")}), all},
      {"type comment", pull({U(0), M({{"type", T("comment")}})}),
       {"child@7", "grandchild@12", "deleted@13", "deleted-below@15"}},
      {"a root under another local identity", A({sorv_test::BI(other_luid)}), {}},
      {"a root Bob may not see", A({sorv_test::BI(unseen)}), {}},
      {"an unknown root", A({sorv_test::BI(sorv_test::Id(0x42))}), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ask("document.pull", c.args), c.expected) << c.name;
}

TEST_F(PullTree, RefusalsComeBeforeAnySelection) {
  struct Case {
    const char* name;
    cbor::CborValue args;
    int64_t code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"a map", M({{"root", sorv_test::BI(root)}}), 400, "args must be array"},
      {"a 31-byte root", A({root_arg(0x01, 31)}), 400, "expected [root: 32 bytes, since?, opts?]"},
  };
  for (const auto& c : cases) {
    auto got = call("document.pull", c.args);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error().kind, sdk::ClientError::Kind::Rpc) << c.name;
    // The code and text arrive as read_pull_args gave them, with nothing added on the way.
    EXPECT_EQ(got.error().code, c.code) << c.name;
    EXPECT_EQ(got.error().text, c.message) << c.name;
  }
}

TEST_F(PullTree, TheLogLineNeedsItemsAndTheVariable) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> variables;
    cbor::CborValue args;
    std::vector<std::string> lines;
  };
  const std::string head = "[sync] pull root=" + base::to_hex(root).substr(0, 12);
  // Since 8 leaves root@9, grandchild@12, deleted@13, root@15 and deleted-below@15, hence 5 items.
  // The variable counts by being set, whatever its value: both the empty text and 0 turn the line
  // on. A pull that selects nothing stays silent even then.
  const std::vector<Case> cases = {
      {"items, variable empty", {{"SORV_SYNC_LOG", ""}}, pull({U(8)}), {head + " since=8 → 5 items"}},
      {"items, variable 0", {{"SORV_SYNC_LOG", "0"}}, pull(), {head + " since=0 → 7 items"}},
      {"no items", {{"SORV_SYNC_LOG", "1"}}, pull({U(15)}), {}},
      {"no variable", {}, pull(), {}},
  };
  for (const auto& c : cases) {
    // The function handed to the server keeps its own reference to the environment, so it stays
    // usable after this round of the loop has ended.
    auto env = std::make_shared<sorv_test::TestEnv>();
    env->use_variables(c.variables);
    serve_with(kPageBudget, [env] { return sorv_sync::sync_log_from(*env); });
    sorv_test::CaptureStderr err;
    ask("document.pull", c.args);
    EXPECT_EQ(sync_lines(err), c.lines) << c.name;
  }
}

// A selection the store could not make must not look like the end of the
// tree to the peer.
TEST_F(PullTree, AStoreFailureIsRefusedNotAnsweredEmpty) {
  tree.break_log();
  struct Case {
    const char* method;
    cbor::CborValue args;
  };
  // Only the log table is gone, so a find still gets as far as the topic's document and then fails
  // on reading its entries, as the pull does.
  const std::vector<Case> cases = {
      {"document.pull", pull()},
      {"document.find", A({T("topic"), B(alice.uid)})},
  };
  for (const auto& c : cases) {
    sorv_test::CaptureStderr err;
    auto got = call(c.method, c.args);
    ASSERT_FALSE(got.ok()) << c.method;
    EXPECT_EQ(got.error().code, 500) << c.method;
    // The peer learns just this much. The cause, which names the missing table, goes to the log
    // line on Alice's side, checked below.
    EXPECT_EQ(got.error().text, "store failure") << c.method;
    const auto lines = sync_lines(err);
    ASSERT_EQ(lines.size(), 1u) << c.method;
    const std::string head = "[sync] " + std::string(c.method) + " from " + base::to_hex(bob.uid).substr(0, 16) + ": ";
    EXPECT_EQ(lines[0].rfind(head, 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find("_ds_log"), std::string::npos) << lines[0];
  }
}

// Discovery that could not read the store must not read as "nothing to
// offer": the peer would take the empty page for the end and move on.
TEST_F(PullTree, ADiscoveryTheStoreCouldNotMakeIsRefused) {
  tree.break_log();
  // Asks once with defaults and once with types, so that discovery by share and discovery with a
  // named type both have to report the failure.
  for (const cbor::CborValue& args : {A(), A({U(0), M({{"types", A({T("topic")})}})})}) {
    sorv_test::CaptureStderr err;
    auto got = call("document.discover", args);
    ASSERT_FALSE(got.ok()) << args.debug();
    EXPECT_EQ(got.error().code, 500) << args.debug();
    // Unlike pull and find, discovery sends the store's message along to the peer, behind the
    // method's name, so the table's name is expected in the answer as well as a line in the log.
    EXPECT_EQ(got.error().text.rfind("document.discover: ", 0), 0u) << got.error().text;
    EXPECT_NE(got.error().text.find("_ds_log"), std::string::npos) << got.error().text;
    const auto lines = sync_lines(err);
    ASSERT_EQ(lines.size(), 1u) << args.debug();
    EXPECT_EQ(lines[0].rfind("[sync] document.discover from " + base::to_hex(bob.uid).substr(0, 16) + ": ", 0), 0u)
        << lines[0];
  }
}

TEST_F(PullTree, UnknownSessionsAreRefusedBeforeTheArguments) {
  uint64_t session = 0;
  {
    // Empties the table of sessions while the link stays up, so Bob's calls still arrive but
    // belong to nobody known. The number is kept for the expected log line, and the block ends
    // here so that the lock is free again before the first call.
    auto peers = alice_runner->session_peers();
    std::lock_guard lk(peers->lock);
    ASSERT_EQ(peers->peers.size(), 1u);
    session = peers->peers.begin()->first;
    peers->peers.clear();
  }
  struct Case {
    const char* method;
    cbor::CborValue args;
    std::vector<std::string> lines;
  };
  const std::string discover_line = "[sync] discover: unknown session " + std::to_string(session);
  // Arguments that would get a 400 from a known session get the 403 here, which shows that the
  // session is looked up first. Of the three methods only discovery writes a line about it.
  const std::vector<Case> cases = {
      {"document.pull", pull(), {}},
      {"document.pull", M({{"bad", U(1)}}), {}},
      {"document.pull", A({root_arg(0x01, 31)}), {}},
      {"document.find", A({T("profile"), B(alice.uid)}), {}},
      {"document.find", T("bad"), {}},
      {"document.discover", A(), {discover_line}},
  };
  for (const auto& c : cases) {
    sorv_test::CaptureStderr err;
    auto got = call(c.method, c.args);
    ASSERT_FALSE(got.ok()) << c.method;
    EXPECT_EQ(got.error().code, 403) << c.method;
    EXPECT_EQ(got.error().text, "unknown session") << c.method;
    EXPECT_EQ(sync_lines(err), c.lines) << c.method << " " << c.args.debug();
  }
}

TEST_F(PeerMethods, DiscoverOffersWhatIsSharedAndTheTypesAskedFor) {
  // The note is shared with Bob by name and the next three are public, each of another type. The
  // last note is shared with him too, but held by another local identity, so it must not appear in
  // any answer.
  const Id32 note = tree.doc("note", "note", alice.uid, alice.uid, to_bob());
  tree.entry(note, 3);
  tree.entry(note, 6);
  tree.entry(tree.doc("card", "card", alice.uid, alice.uid, to_all()), 7);
  tree.entry(tree.doc("space", "workspacePublic", alice.uid, alice.uid, to_all()), 8);
  tree.entry(tree.doc("other", "other", alice.uid, alice.uid, to_all()), 9);
  tree.entry(tree.doc("elsewhere", "note", Bytes(32, 0x99), alice.uid, to_bob()), 10);
  struct Case {
    const char* name;
    cbor::CborValue args;
    Labels expected;
  };
  // Types add to what is shared by name and do not filter it: asking for card and workspacePublic
  // since 5 still brings note@6. The public document of type "other" is never asked for and so
  // never offered. A types value that cannot be used leaves just the notes.
  const std::vector<Case> cases = {
      {"empty array", A(), {"note@3", "note@6"}},
      {"a text", T("x"), {"note@3", "note@6"}},
      {"two of three types", A({U(5), M({{"types", A({T("card"), I(7), T("workspacePublic")})}})}),
       {"note@6", "card@7", "space@8"}},
      {"types as a text", A({U(5), M({{"types", T("card")}})}), {"note@6"}},
      {"the first types array decides", A({U(5), M({{"types", A()}, {"types", A({T("card")})}})}), {"note@6"}},
      {"since -1 counts 0", A({I(-1)}), {"note@3", "note@6"}},
      {"limit 2", A({U(0), M({{"types", A({T("card"), T("workspacePublic")})}, {"limit", U(2)}})}),
       {"note@3", "note@6"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ask("document.discover", c.args), c.expected) << c.name;
}

TEST_F(PeerMethods, DiscoverLogLineCountsEvenNothing) {
  tree.entry(tree.doc("note", "note", alice.uid, alice.uid, to_bob()), 3);
  auto env = std::make_shared<sorv_test::TestEnv>();
  env->use_variables({{"SORV_SYNC_LOG", ""}});
  serve_with(kPageBudget, [env] { return sorv_sync::sync_log_from(*env); });
  const std::string from = "[sync] discover from " + base::to_hex(bob.uid).substr(0, 16);
  struct Case {
    cbor::CborValue args;
    std::string line;
  };
  // The second request starts at the newest receipt and finds nothing, yet a line is written,
  // whereas a pull without items writes none.
  const std::vector<Case> cases = {
      {A(), from + " since=0 → 1 items"},
      {A({U(3)}), from + " since=3 → 0 items"},
  };
  for (const auto& c : cases) {
    sorv_test::CaptureStderr err;
    ask("document.discover", c.args);
    EXPECT_EQ(sync_lines(err), std::vector<std::string>{c.line});
  }
}

TEST_F(PeerMethods, FindAnswersTheFirstVisibleDocumentOfTypeAndAuthor) {
  // Carol's profiles as Alice holds them, in the order they were stored
  // (Bob would see any document he wrote himself).
  const Bytes author(32, 0x33);
  // These two come first in the store and must be passed over, one for its holder and one for its
  // share, before "first" is reached.
  tree.entry(tree.doc("elsewhere", "profile", Bytes(32, 0x99), author, to_bob()), 4);
  tree.entry(tree.doc("hidden", "profile", alice.uid, author, to_nobody()), 5);
  const Id32 first = tree.doc("first", "profile", alice.uid, author, to_bob());
  tree.entry(first, 6);
  tree.entry(first, 8);
  tree.entry(tree.doc("second", "profile", alice.uid, author, to_bob()), 7);
  struct Case {
    const char* name;
    cbor::CborValue args;
    Labels expected;
  };
  // One document answers, not all that match: second@7 lies between the receipts of "first" and
  // would also pass since 6, yet it never appears. When nothing matches, the answer is an empty
  // list and no refusal.
  const std::vector<Case> cases = {
      {"the first visible one held here", A({T("profile"), B(author)}), {"first@6", "first@8"}},
      {"since", A({T("profile"), B(author), U(6)}), {"first@8"}},
      {"since its newest entry", A({T("profile"), B(author), U(8)}), {}},
      {"another author", A({T("profile"), B(alice.uid)}), {}},
      {"another type", A({T("card"), B(author)}), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ask("document.find", c.args), c.expected) << c.name;

  struct Refused {
    cbor::CborValue args;
    std::string message;
  };
  // The arguments are read before any document is looked for, and the refusals reach the caller
  // with the reader's own texts.
  const std::vector<Refused> refused = {
      {A({T("profile")}), "expected [type, uid: bytes, since?]"},
      {A({T("profile"), T("abc")}), "expected [type, uid: bytes, since?]"},
      {A({I(7), B(Bytes{0})}), "expected [type: string, uid: bytes, since?]"},
      {M(), "args must be array"},
  };
  for (const auto& r : refused) {
    auto got = call("document.find", r.args);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().code, 400);
    EXPECT_EQ(got.error().text, r.message);
  }
}

// A caller's principals are kept from one request of its session to the
// next, but a change of its teams shows in the very next one: a caller
// dropped from a team stops finding what is shared with the team at once.
TEST_F(PeerMethods, FindFollowsTheCallersTeamsFromRequestToRequest) {
  // The team is created and edited through the store's own writes, because these move what the
  // store tracks; rows put straight into the persistence would not, and the change of team could
  // go unnoticed.
  store::Store& st = tree.writer();
  store::TypeDef team_type;
  // Declares that a team's people are listed in its members field, each entry naming one by
  // userId, the form that listing builds below.
  team_type.share = store::ShareDecl{"members", "userId", {}, "role"};
  ASSERT_TRUE(st.register_type("team", team_type).ok());
  auto listing = [&](bool with_bob) {
    return with_bob ? A({M({{"userId", B(bob.uid)}})}) : A();
  };
  auto team = st.create("team", D({{"uid", B(alice.uid)}, {"members", listing(true)}, {"write", M({{"*", T("any")}})}}),
                        alice.uid);
  ASSERT_TRUE(team.ok()) << team.error().text();
  const Bytes author(32, 0x33);
  // The profile is shared with no person, only with a token made of the type's name and the hex id
  // of the team. Bob can see it just as long as he is listed there.
  const cbor::CborValue to_team = M({{"tokens", A({T("team_" + base::to_hex(base::ByteView(*team)))})}});
  tree.entry(tree.doc("profile", "profile", alice.uid, author, to_team), 6);
  // Replaces the whole list of members through a local edit by Alice. The team is found by the id
  // that create returned, which goes on naming it after earlier edits.
  auto members = [&](bool with_bob) {
    auto update = operators::parse_update(M({{"$set", M({{"members", listing(with_bob)}})}}));
    ASSERT_TRUE(update.ok());
    ASSERT_TRUE(st.apply_local_edit(alice.uid, store::Filter::hash_eq({}, *team), *update, std::nullopt).ok());
  };
  struct Step {
    const char* name;
    std::function<void()> change;
    Labels expected;
  };
  // The steps build on one another and run over one session. The second asks again with nothing
  // changed, so what is kept about the caller may be reused; the third must then see the change at
  // once, and the fourth shows that being listed again works just as quickly.
  const std::vector<Step> steps = {
      {"listed", [] {}, {"profile@6"}},
      {"asked again", [] {}, {"profile@6"}},
      {"dropped from the team", [&] { members(false); }, {}},
      {"listed again", [&] { members(true); }, {"profile@6"}},
  };
  for (const auto& step : steps) {
    step.change();
    EXPECT_EQ(ask("document.find", A({T("profile"), B(author)})), step.expected) << step.name;
  }
}

// ---- Pages ----

TEST_F(PeerMethods, PagesEndAtReceiptGroups) {
  // A root and a child, both shared with Bob; within a receipt the root's
  // entries come first (tree order).
  const Id32 root = tree.doc("root", "topic", alice.uid, alice.uid, to_bob());
  const Id32 child = tree.doc("child", "comment", alice.uid, alice.uid, to_bob(), root);
  // At 7 a child entry is written before the root's, so the expected order, root first, cannot be
  // the order of writing.
  tree.entry(root, 5);
  tree.entry(child, 7);
  tree.entry(root, 7);
  tree.entry(child, 7);
  tree.entry(root, 9);

  auto labels_of = [&](const std::vector<cbor::CborValue>& pages) {
    std::vector<Labels> out;
    for (const auto& p : pages) out.push_back(tree.labels(p));
    return out;
  };
  // With limit 2 the first page is root@5 alone, as the three entries at 7 would make 4. The
  // second page starts with those three and takes them all, although that passes the limit. The
  // third holds root@9, and the empty answer after it ends the walk.
  auto pulled = pages("document.pull", [&](uint64_t since) {
    return A({sorv_test::BI(root), U(since), M({{"limit", U(2)}})});
  });
  EXPECT_EQ(labels_of(pulled), (std::vector<Labels>{{"root@5"}, {"root@7", "child@7", "child@7"}, {"root@9"}}));

  // The same receipts, found by discovery.
  auto discovered = pages("document.discover", [&](uint64_t since) { return A({U(since), M({{"limit", U(2)}})}); });
  // Only the receipt times are compared here: how the pages are cut is the point, not the order of
  // documents inside a receipt.
  std::vector<std::vector<int64_t>> times;
  for (const auto& p : discovered) {
    times.emplace_back();
    for (const auto& e : *p.as_array()) times.back().push_back(*e.get("receivedAt")->as_i64());
  }
  EXPECT_EQ(times, (std::vector<std::vector<int64_t>>{{5}, {7, 7, 7}, {9}}));
}

TEST_F(PeerMethods, PagesWithinTheBudgetCoverTheWholeAnswerOnce) {
  // 256 KiB of entries, received three at a time.
  const Id32 root = tree.doc("root", "topic", alice.uid, alice.uid, to_bob());
  const Id32 child = tree.doc("child", "comment", alice.uid, alice.uid, to_bob(), root);
  // Subtracting i % 3 gives three neighbours one receipt: 0, 1 and 2 get 100, 3 to 5 get 103, and
  // entry 63 stands alone at 163. Root and child take turns, so most groups hold entries of both.
  for (int i = 0; i < 64; ++i) tree.entry(i % 2 ? child : root, 100 + i - i % 3, 4096);
  // The same selection taken straight from the store without pages, as the measure for what the
  // pages must add up to.
  auto whole = tree.store().query_visible(root, bob.uid, 0, std::nullopt, base::ByteView(alice.uid), std::nullopt);
  ASSERT_TRUE(whole.ok());
  ASSERT_EQ(whole->size(), 64u);

  const size_t budget = 64 << 10;
  serve_with(budget);
  std::vector<Id32> seen;
  auto got = pages("document.pull", [&](uint64_t since) { return A({sorv_test::BI(root), U(since)}); });
  // The data alone is four times the budget, so fewer than four pages could not have kept within
  // it.
  EXPECT_GE(got.size(), 4u);
  for (const auto& p : got) {
    // The budget covers the encoded list with its head. It can be kept on each page here because a
    // group of three is about 12 KiB, far below it; a larger first group would be sent all the
    // same.
    EXPECT_LE(cbor::encode_to_vec(p).size(), budget);
    for (const auto& e : *p.as_array()) {
      Id32 h;
      std::copy(e.get("hash")->as_bytes()->begin(), e.get("hash")->as_bytes()->end(), h.begin());
      seen.push_back(h);
    }
  }
  std::vector<Id32> expected;
  for (const auto& e : *whole) expected.push_back(e.hash);
  // Comparing the hashes in sequence shows at once that no entry is lost, sent twice or out of
  // order across the page borders.
  EXPECT_EQ(seen, expected);
  EXPECT_TRUE(hub.violations().empty());
}

TEST_F(PeerMethods, ALargeTreeComesInPagesThatFitAFrame) {
  // 6 MiB: 96 entries of 64 KiB, each received on its own.
  const Id32 root = tree.doc("root", "topic", alice.uid, alice.uid, to_bob());
  for (int i = 0; i < 96; ++i) tree.entry(root, 1000 + i, 64 << 10);
  auto first = call("document.pull", A({sorv_test::BI(root)}));
  ASSERT_TRUE(first.ok()) << first.error().display();
  const size_t first_bytes = cbor::encode_to_vec(*first).size();
  EXPECT_LE(first_bytes, kPageBudget);
  // An entry takes 64 KiB and a little for its other fields, less than 65 KiB in all. If that much
  // room were left, one more entry would have fitted and the page ended too early.
  EXPECT_GT(first_bytes, kPageBudget - (65 << 10));  // full but for less than one entry
  size_t total = 0;
  // Starts again from 0, so the page fetched above is counted in the total too.
  for (const auto& p : pages("document.pull", [&](uint64_t since) { return A({sorv_test::BI(root), U(since)}); }))
    total += p.as_array()->size();
  EXPECT_EQ(total, 96u);
  EXPECT_TRUE(hub.violations().empty());
}

TEST_F(PeerMethods, AGroupLargerThanAFrameIsRefusedWith413) {
  const Id32 root = tree.doc("root", "topic", alice.uid, alice.uid, to_bob());
  // One entry at 40, a group of five at 50 that makes 5 MiB, and a small entry at 60. The groups
  // on both sides show that the large one blocks neither what comes before it nor what comes
  // after.
  tree.entry(root, 40, 1 << 20);
  for (int i = 0; i < 5; ++i) tree.entry(root, 50, 1 << 20);
  tree.entry(root, 60);
  sorv_test::CaptureStderr err;
  // The first page carries the group before; the next one meets the group.
  auto first = call("document.pull", A({sorv_test::BI(root)}));
  ASSERT_TRUE(first.ok()) << first.error().display();
  EXPECT_EQ(tree.labels(*first), (Labels{"root@40"}));
  auto refused = call("document.pull", A({sorv_test::BI(root), U(40)}));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, 413);
  EXPECT_EQ(refused.error().text, "answer too large for one frame (receivedAt 50)");
  // The capture spans both calls so far, so a single line also means that the successful page
  // wrote none.
  EXPECT_EQ(sync_lines(err), (std::vector<std::string>{"[sync] document.pull from " + base::to_hex(bob.uid).substr(0, 16) +
                                                   ": answer too large for one frame (receivedAt 50)"}));
  // The refusal names the receipt it failed on, and passing that as since steps over the group, so
  // a caller is not stuck in front of it.
  auto after = call("document.pull", A({sorv_test::BI(root), U(50)}));
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(tree.labels(*after), (Labels{"root@60"}));
  EXPECT_TRUE(hub.violations().empty());
}

}  // namespace
}  // namespace sorv_sync::protocol
