// Invitations on a real store rendering into `rendered.db`: accepting one
// from the page (`invite.accept`), the reading of their content and logs,
// and the follow-up after a pull that admits accepted invitees into the
// context's `members` and makes the members' profiles pull roots.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <limits>

#include "base/hex.hpp"
#include "document-store/filter.hpp"
#include "discussions/schema.hpp"
#include "document-store/doc_cbor.hpp"
#include "document-store/operators.hpp"
#include "document-store/schema_answers.hpp"
#include "invites/accept.hpp"
#include "invites/admission.hpp"
#include "invites/follow_up.hpp"
#include "page_store.hpp"
#include "shared_state/ensure.hpp"
#include "sorv-testing/deadlines.hpp"
#include "sync/pull_finished.hpp"
#include "sorv-app-base/sync_signals.hpp"
#include "transfer/service.hpp"

namespace backend {
namespace invitations_test {
namespace {

using cbor::CborValue;
using sorv_test::A;
using sorv_test::B;
using sorv_test::I;
using sorv_test::M;
using sorv_test::T;
using sorv_test::U;
using testing::PageAnswer;
using Lines = std::vector<std::string>;

// Each identity is one byte repeated 32 times, so a hash or uid in a failure message can be told
// apart at sight. kHid belongs to no user: it is only what the replaced host_get answers.
const base::Bytes kAlice(32, 0xa1), kBob(32, 0xb0), kCarol(32, 0xc0), kDave(32, 0xd0), kHid(32, 0x22);

// The store's hashes are fixed-size arrays while CBOR values and pull roots take byte vectors,
// hence this conversion at most comparisons.
base::Bytes bytes(const base::Id32& id) { return base::Bytes(id.begin(), id.end()); }

// Values are compared as the hex of their canonical encoding, which gives readable text on a
// mismatch. A value that can't be encoded gives "", but the EXPECT has failed the test by then, so
// two such values can't pass as equal.
std::string canonical(const CborValue& v) {
  auto bytes = store::canonical_bytes(v);
  EXPECT_TRUE(bytes.ok());
  return bytes.ok() ? base::to_hex(*bytes) : "";
}

// The JSON form in which rendered content holds bytes, made as text to be spliced into larger
// JSON: the bytes 0a ff become {"__buf":"0aff"}.
std::string buf(const base::Bytes& b) { return R"({"__buf":")" + base::to_hex(b) + R"("})"; }

class InvitationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fixed answer in place of the real host's, so that code calling host_get sees the same hid
    // in each test.
    page_.shared()->host_get = [] { return base::Result<CborValue>(M({{"hid", B(kHid)}})); };
  }

  // A discussion of `owner`, who is its admin, with `more` members.
  base::Id32 discussion(const base::Bytes& owner, std::vector<CborValue> more = {}) {
    // The owner goes first and the others keep their order. The tests compare the whole list, so
    // an entry added by admission is expected behind these.
    std::vector<CborValue> members = {M({{"userId", B(owner)}, {"role", T("admin")}})};
    for (auto& m : more) members.push_back(std::move(m));
    return page_.create("discussion",
                        M({{"uid", B(owner)},
                           {"name", T("chat")},
                           {"members", A(std::move(members))},
                           {"write", store::write_rules_to_value(discussions::discussion_schema())}}),
                        owner);
  }

  // An invitation with the content the page's invitation form gives
  // `document.add`.
  base::Id32 invite(const base::Bytes& inviter, const base::Bytes& invitee, const base::Id32& context,
                    const std::string& type = "discussion") {
    // The write rules name fields of the document, not identities: "uid" stands for the inviter
    // and "invitee" for whoever that field holds at the time. The invitee may thus set only status
    // and profileHash, which is what an acceptance sets, while the inviter may change any field,
    // the invitee included.
    return page_.create(
        "invite",
        M({{"uid", B(inviter)},
           {"context", B(bytes(context))},
           {"contextType", T(type)},
           {"contextName", T("chat")},
           {"invitee", B(invitee)},
           {"status", T("pending")},
           {"write", M({{"*", T("uid")},
                        {"status", T("invitee")},
                        {"profileHash", T("invitee")},
                        {"$delete", A({T("uid"), T("invitee")})}})},
           {"share", M({{"users", M({{base::to_hex(inviter), M({{"license", T("SRL")}})},
                                     {base::to_hex(invitee), M({{"license", T("SRL")}})}})}})}}),
        inviter);
  }

  // Accepting looks up the accepting user's profile and records its hash, so a test that wants a
  // profileHash has to call this before accept. Without it the acceptance carries the status
  // alone.
  base::Id32 profile(const base::Bytes& owner) {
    return page_.create("profile", M({{"uid", B(owner)}, {"alias", T("someone")}}), owner);
  }

  // Goes through the page's command, as a click would. The answer is handed back unchecked, since
  // some callers expect a refusal.
  PageAnswer accept(const base::Bytes& uid, const base::Id32& invitation) {
    return page_.call("invite.accept", A({B(uid), B(bytes(invitation))}));
  }

  // Sets the invitation's status as `who` at `time`, with `profile` when
  // given, straight through the store.
  void set_accepted(const base::Bytes& who, const base::Id32& invitation, uint64_t time,
                    std::optional<base::Bytes> profile_hash) {
    // The profileHash key is left out when there is none, rather than set to null, which gives the
    // same shape of edit as accepting without a profile.
    CborValue::Map set;
    set.emplace_back(T("status"), T("accepted"));
    if (profile_hash) set.emplace_back(T("profileHash"), B(*profile_hash));
    auto update = operators::parse_update(M({{"$set", CborValue::map(std::move(set))}}));
    ASSERT_TRUE(update.ok());
    // The explicit time is the reason to bypass the command: a test can write two acceptances in
    // any order of time, whereas invite.accept refuses the second one. The ASSERTs leave only this
    // helper, so the calling test runs on after a failure.
    auto edited = page_.store().apply_local_edit(
        who, store::Filter::eq(store::Filter{}, "hash", B(bytes(invitation))), update.value(), time);
    ASSERT_TRUE(edited.ok()) << edited.error().text();
  }

  // A missing document fails the test but still yields a value, null, so that the caller can go on
  // to its other checks.
  CborValue stored(const base::Id32& hash) {
    auto doc = page_.store().get(hash);
    EXPECT_TRUE(doc.ok() && doc.value());
    return doc.ok() && doc.value() ? doc.value()->value() : CborValue::null();
  }

  // The `members` of a stored document, in its canonical form.
  std::string members(const base::Id32& hash) {
    // The document is held in a local because get returns a pointer into it, which must stay valid
    // until canonical has read it.
    const CborValue doc = stored(hash);
    const CborValue* m = doc.get("members");
    return m ? canonical(*m) : "<none>";
  }

  // The genesis is not counted: an untouched discussion gives 0, and one that admission has
  // changed once gives 1. The largest possible limit keeps a long log from being cut short.
  size_t edits_of(const base::Id32& root) {
    auto log = page_.store().replay_versions(root, std::numeric_limits<uint64_t>::max(), 0);
    EXPECT_TRUE(log.ok());
    return log.ok() && log.value() ? log.value()->edits.size() : 0;
  }

  // The count covers all signals since the page was made, including those from setting up. Tests
  // therefore take a count before the step they examine and compare against that.
  size_t notifies() const {
    const auto s = page_.signals();
    return static_cast<size_t>(std::count(s.begin(), s.end(), "peer.notify"));
  }

  // The pull roots the user's appState holds, as lowercase hex keys.
  std::vector<std::string> pull_roots(const base::Bytes& uid) {
    // The roots are the keys of settings.pullRoots in the user's appState document. If either
    // level is absent the list is empty, which counts as having no roots and not as an error.
    auto states = shared_state::ensure_states(*page_.shared(), uid);
    EXPECT_TRUE(states.ok());
    if (!states.ok()) return {};
    const CborValue doc = stored(states->app_state_hash);
    const CborValue* settings = doc.get("settings");
    const CborValue* roots = settings ? settings->get("pullRoots") : nullptr;
    std::vector<std::string> out;
    if (roots && roots->as_map())
      for (const auto& [k, v] : *roots->as_map()) out.push_back(*k.as_text());
    return out;
  }

  // Compares in hex because the roots are stored as lowercase hex keys, the form to_hex gives.
  bool has_root(const base::Bytes& uid, const base::Bytes& root) {
    auto roots = pull_roots(uid);
    return std::find(roots.begin(), roots.end(), base::to_hex(root)) != roots.end();
  }

  // Runs the admission step alone, without the profile roots and the scan that the whole follow-up
  // adds. It has finished when it returns, so the tests look at the store straight away.
  void admit() {
    invites::admit_accepted_invitees(page_.services(), page_.rendered().db(), *page_.bus());
  }

  // Replaces the invitation's rendered content by `json`, leaving its log.
  void render_as(const base::Id32& hash, const std::string& json) {
    page_.rendered().exec("UPDATE invite SET content = '" + json + "' WHERE hash = x'" + base::to_hex(hash) + "'");
  }
  // Writes a row into the rendered table with no document behind it in the store. That is enough
  // for checks that read the rendered content, and allows content which the store might not
  // accept. The JSON lands inside an SQL literal, so it must hold no single quote.
  void put_invite_row(const base::Bytes& hash, const std::string& json) {
    page_.rendered().exec("INSERT INTO invite (hash, content) VALUES (x'" + base::to_hex(hash) + "', '" + json +
                          "')");
  }

  // GoogleTest builds a new fixture for each test, so stores, signals and rendered rows are not
  // carried over from one test to the next.
  testing::PageStore page_;
};

// ---- Accepting ------------------------------------------------------------------

TEST_F(InvitationsTest, AcceptRefusesWhatItCannotAccept) {
  const base::Id32 chat = discussion(kAlice);
  const base::Bytes other(32, 0x51), array(32, 0x52), accepted(32, 0x53), declined(32, 0x54), no_context(32, 0x55),
      short_context(32, 0x56);
  // The hash `other` gets no row at all, which is what leads to the 404 below. The rest each break
  // one condition: no object, a status that is not pending, no context, or a context of 16 bytes.
  put_invite_row(array, "[1, 2]");
  put_invite_row(accepted, R"({"status":"accepted","context":)" + buf(bytes(chat)) + "}");
  put_invite_row(declined, R"({"status":"declined","context":)" + buf(bytes(chat)) + "}");
  put_invite_row(no_context, R"({"status":"pending"})");
  put_invite_row(short_context, R"({"status":"pending","context":)" + buf(base::Bytes(16, 7)) + "}");
  const size_t before = notifies();

  struct Case {
    const char* what;
    CborValue args;
    std::string answer;
  };
  // The cases follow the command's path inwards: the shape of the arguments, the lookup of the
  // row, its status, then its context. Content that is an array has no status to read, so it is
  // refused at the status check and not with an error of its own.
  const Case cases[] = {
      {"not an array", M({{"uid", B(kBob)}}), "400 args must be array"},
      {"only a uid", A({B(kBob)}), "400 expected [uid: bytes, inviteHash: bytes]"},
      {"a hash as text", A({B(kBob), T(base::to_hex(other))}), "400 expected [uid: bytes, inviteHash: bytes]"},
      {"an unknown hash", A({B(kBob), B(other)}), "404 invite not found"},
      {"content that is no object", A({B(kBob), B(array)}), "400 invite is already (no status)"},
      {"accepted", A({B(kBob), B(accepted)}), "400 invite is already accepted"},
      {"declined", A({B(kBob), B(declined)}), "400 invite is already declined"},
      {"no context", A({B(kBob), B(no_context)}), "400 invite.context is missing"},
      {"a 16-byte context", A({B(kBob), B(short_context)}), "400 root must be 32 bytes"},
  };
  for (const auto& c : cases) EXPECT_EQ(page_.call("invite.accept", c.args).describe(), c.answer) << c.what;
  EXPECT_EQ(notifies(), before);
  EXPECT_FALSE(has_root(kBob, bytes(chat))) << "a refused invitation adds no pull root";
  // The 16-byte context gets furthest: its status is pending and its context present, so it fails
  // only when the pull root is added. That comes before the edit, hence the status must still be
  // pending.
  EXPECT_EQ(page_.rendered().rows("SELECT json_extract(content, '$.status') FROM invite WHERE hash = x'" +
                                  base::to_hex(short_context) + "'"),
            (std::vector<std::vector<std::string>>{{"pending"}}));
}

TEST_F(InvitationsTest, AShortHashIsRefusedWithoutWaitingForTheDatabase) {
  // This thread keeps the rendered database locked during the call. If the command took that lock
  // before checking the length of the hash, the call would never return and the test would hang.
  auto held = page_.rendered().db()->mutex().lock();
  EXPECT_EQ(page_.call("invite.accept", A({B(kBob), B(base::Bytes(31, 1))})).describe(),
            "400 expected 32-byte hash, got 31 bytes");
}

TEST_F(InvitationsTest, AcceptMarksTheInvitationAndPullsTheContext) {
  const base::Id32 chat = discussion(kAlice);
  const base::Id32 invitation = invite(kAlice, kBob, chat);
  const base::Id32 bobs_profile = profile(kBob);
  // Taken after the documents are made, so that signals sent by creating them don't count towards
  // the one expected from accepting.
  const size_t before = notifies();

  // A third argument is passed over.
  PageAnswer a = page_.call("invite.accept", A({B(kBob), B(bytes(invitation)), T("extra")}));
  EXPECT_EQ(a.describe(), M({{"accepted", sorv_test::Bool(true)}, {"context", B(bytes(chat))}}).debug());
  EXPECT_EQ(notifies(), before + 1);
  const CborValue doc = stored(invitation);
  EXPECT_EQ(*doc.get("status"), T("accepted"));
  // The placeholder text keeps a missing profileHash from being dereferenced as null: the
  // comparison then fails with a readable value instead of crashing.
  EXPECT_EQ(doc.get("profileHash") ? *doc.get("profileHash") : T("<none>"), B(bytes(bobs_profile)));
  EXPECT_TRUE(has_root(kBob, bytes(chat)));

  // The second attempt is refused because of the status the first one set, and it must not notify
  // the peers again.
  EXPECT_EQ(accept(kBob, invitation).describe(), "400 invite is already accepted");
  EXPECT_EQ(notifies(), before + 1);
}

TEST_F(InvitationsTest, AcceptWithoutAProfileSetsTheStatusOnly) {
  const base::Id32 chat = discussion(kAlice);
  const base::Id32 invitation = invite(kAlice, kBob, chat);
  EXPECT_TRUE(accept(kBob, invitation).ok());
  const CborValue doc = stored(invitation);
  EXPECT_EQ(*doc.get("status"), T("accepted"));
  // The field must be absent, not null, since readers treat its absence as an acceptance without a
  // profile.
  EXPECT_EQ(doc.get("profileHash"), nullptr);
}

TEST_F(InvitationsTest, AnIdentityThatIsNotTheInviteeIsRefusedByTheStoreAfterThePullRoot) {
  const base::Id32 chat = discussion(kAlice);
  const base::Id32 invitation = invite(kAlice, kBob, chat);
  const size_t before = notifies();
  // The command does not compare the caller with the invitee. Carol's call passes the status and
  // context checks, adds the pull root to her own appState, and only then fails on the write rule
  // that lets the invitee alone set the status.
  PageAnswer a = accept(kCarol, invitation);
  EXPECT_EQ(a.code, 500);
  // Only the start of the message is compared, since the store's own reason follows it.
  EXPECT_EQ(a.message.rfind("invite edit: write-rule validation failed: ", 0), 0u) << a.message;
  EXPECT_EQ(notifies(), before);
  EXPECT_TRUE(has_root(kCarol, bytes(chat))) << "the pull root added before the edit stays";
  EXPECT_EQ(*stored(invitation).get("status"), T("pending"));
}

// ---- Reading what peers wrote ---------------------------------------------------

TEST(InviteContent, BytesFieldsDecodeOnlyHexadecimalBuffers) {
  struct Case {
    const char* json;
    std::optional<base::Bytes> want;
  };
  // Digits decode in either case, and an empty buffer is present with zero bytes, which differs
  // from absent. An odd number of digits, other characters, a number, another key or plain text
  // all give nullopt, as does a root that is no object.
  const Case cases[] = {
      {R"({"k":{"__buf":"0aFF"}})", base::Bytes{0x0a, 0xff}},
      {R"({"k":{"__buf":""}})", base::Bytes{}},
      {R"({"k":{"__buf":"abc"}})", std::nullopt},
      {R"({"k":{"__buf":"zz"}})", std::nullopt},
      {R"({"k":{"__buf":12}})", std::nullopt},
      {R"({"k":{"hex":"00"}})", std::nullopt},
      {R"({"k":"00"})", std::nullopt},
      {R"({"other":{"__buf":"00"}})", std::nullopt},
      {R"(["k"])", std::nullopt},
  };
  for (const auto& c : cases) {
    auto json = schema_validator::parse_json_text(c.json);
    ASSERT_TRUE(json.ok()) << c.json;
    EXPECT_EQ(invites::json_bytes_field(json.value(), "k"), c.want) << c.json;
  }
}

TEST(InviteContent, FieldsOfTheWrongKindCountAsAbsent) {
  auto json = schema_validator::parse_json_text(
      R"({"uid":{"__buf":"01"},"invitee":"02","context":{"__buf":"0303"},"contextType":7,"status":"accepted",)"
      R"("profileHash":{"__buf":"x"}})");
  ASSERT_TRUE(json.ok());
  // Parsing does not fail as a whole: each bad field turns absent and the others survive. The hash
  // comes from the argument, not the JSON. A context of two bytes is kept as it is, so whoever
  // uses the context has to check its length.
  const invites::InviteRow row = invites::parse_invite(json.value(), base::Bytes{9});
  EXPECT_EQ(row.uid, base::Bytes{1});
  EXPECT_EQ(row.invitee, std::nullopt);
  EXPECT_EQ(row.context, (base::Bytes{3, 3}));
  EXPECT_EQ(row.context_type, std::nullopt);
  EXPECT_EQ(row.status, "accepted");
  EXPECT_EQ(row.profile_hash, std::nullopt);
  EXPECT_EQ(row.hash, base::Bytes{9});
}

// A log entry of an edit record as the store keeps it.
store::LogEntry entry(const base::Bytes& writer, CborValue update, int64_t time, uint8_t hash_fill,
                      std::optional<base::Bytes> signer) {
  store::LogEntry e;
  // Filling the whole hash with one byte lets a test decide which of two entries has the smaller
  // hash.
  e.hash.fill(hash_fill);
  e.time = time;
  // The writer is named inside the encoded record and the signer outside it, so the two can be
  // made to differ. The signature itself is filler, as the functions tested here look at who
  // signed.
  e.cbor = cbor::encode_to_vec(M({{"uid", B(writer)}, {"time", I(time)}, {"update", std::move(update)}}));
  if (signer) e.signed_ = std::vector<store::Signature>{{*signer, "ed25519", base::Bytes(64, 1), {}, {}}};
  return e;
}

TEST(InviteContent, AnAcceptanceIsAnEditSettingTheStatusSignedByTheInvitee) {
  const base::Bytes profile(32, 0x9f);
  // Takes a list of pairs and not a map, so that one key can appear twice, as the last case needs.
  const auto set = [](std::vector<std::pair<std::string, CborValue>> entries) {
    return M({{"$set", M(std::move(entries))}});
  };
  struct Case {
    const char* what;
    store::LogEntry e;
    bool accepted;
    std::optional<base::Bytes> profile;
  };
  // A profile of the wrong kind does not undo an acceptance, it only drops out. Naming the status
  // under $unset is not setting it. Where the status occurs twice the first decides: "x" followed
  // by "accepted" is no acceptance.
  const Case cases[] = {
      {"status and profile", entry(kBob, set({{"status", T("accepted")}, {"profileHash", B(profile)}}), 5, 1, kBob),
       true, profile},
      {"status only", entry(kBob, set({{"status", T("accepted")}}), 5, 1, kBob), true, std::nullopt},
      {"a profile that is text", entry(kBob, set({{"status", T("accepted")}, {"profileHash", T("ab")}}), 5, 1, kBob),
       true, std::nullopt},
      {"declined", entry(kBob, set({{"status", T("declined")}}), 5, 1, kBob), false, std::nullopt},
      {"no $set", entry(kBob, M({{"$unset", M({{"status", T("accepted")}})}}), 5, 1, kBob), false, std::nullopt},
      {"an update that is no map", entry(kBob, T("accepted"), 5, 1, kBob), false, std::nullopt},
      {"the first status counts", entry(kBob, set({{"status", T("x")}, {"status", T("accepted")}}), 5, 1, kBob),
       false, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = invites::accepted_profile_hash(c.e);
    EXPECT_EQ(got.has_value(), c.accepted) << c.what;
    if (got) {
      EXPECT_EQ(got->profile_hash, c.profile) << c.what;
      EXPECT_EQ(got->time, 5u);
    }
  }
  store::LogEntry bad;
  // A lone 0xff is the CBOR break code and no complete item, so decoding fails. An entry that
  // can't be read must count as no acceptance.
  bad.cbor = {0xff};
  EXPECT_FALSE(invites::accepted_profile_hash(bad));

  // Only the invitee's own signed edit counts as its acceptance.
  const CborValue accepting = set({{"status", T("accepted")}});
  // Two identities have to match, the uid in the record and the signer of the entry. The refusals
  // that follow break one of them at a time, or leave out the signature.
  EXPECT_TRUE(invites::written_by(entry(kBob, accepting, 1, 1, kBob), kBob));
  EXPECT_FALSE(invites::written_by(entry(kAlice, accepting, 1, 1, kBob), kBob)) << "written by another";
  EXPECT_FALSE(invites::written_by(entry(kBob, accepting, 1, 1, kAlice), kBob)) << "signed by another";
  EXPECT_FALSE(invites::written_by(entry(kBob, accepting, 1, 1, std::nullopt), kBob)) << "unsigned";

  // The earliest wins, then the smaller hash; others' edits are passed over.
  const base::Bytes p1(32, 1), p2(32, 2), p3(32, 3);
  // Alice's entry at time 1 would be the earliest but is not Bob's, so it is skipped. Of Bob's
  // times 9, 7 and 7 the first drops out, and between the two at 7 the hash of 0x20 bytes is below
  // that of 0x30 bytes, which leaves p3.
  const std::vector<store::LogEntry> log = {
      entry(kBob, set({{"status", T("accepted")}, {"profileHash", B(p1)}}), 9, 0x01, kBob),
      entry(kBob, set({{"status", T("accepted")}, {"profileHash", B(p2)}}), 7, 0x30, kBob),
      entry(kBob, set({{"status", T("accepted")}, {"profileHash", B(p3)}}), 7, 0x20, kBob),
      entry(kAlice, set({{"status", T("accepted")}}), 1, 0x00, kAlice),
  };
  auto best = invites::earliest_acceptance(log, kBob);
  ASSERT_TRUE(best);
  EXPECT_EQ(best->profile_hash, p3);
  // With only Alice's entry in the log there is no acceptance by Bob, and the result is empty.
  EXPECT_FALSE(invites::earliest_acceptance({log.back()}, kBob));
}

// ---- Admission ----------------------------------------------------------------

CborValue member(const base::Bytes& uid, std::optional<base::Bytes> profile, const char* role = "member") {
  // Without a profile the key is left out, as in the entries admission writes. A null in its place
  // would make the comparison fail.
  if (profile) return M({{"userId", B(uid)}, {"profileHash", B(*profile)}, {"role", T(role)}});
  return M({{"userId", B(uid)}, {"role", T(role)}});
}
CborValue admin(const base::Bytes& uid) { return member(uid, std::nullopt, "admin"); }
std::string list(std::vector<CborValue> items) { return canonical(A(std::move(items))); }

TEST_F(InvitationsTest, AnAcceptedInviteeJoinsSignedByTheInviter) {
  const base::Id32 chat = discussion(kAlice);
  const base::Id32 invitation = invite(kAlice, kBob, chat);
  const base::Id32 bobs_profile = profile(kBob);
  ASSERT_TRUE(accept(kBob, invitation).ok());
  const size_t before = notifies();

  admit();
  EXPECT_EQ(members(chat), list({admin(kAlice), member(kBob, bytes(bobs_profile))}));
  EXPECT_EQ(notifies(), before + 1);
  // One edit is enough here, as the join is the only one this discussion has had. It is written
  // and signed as Alice although Bob accepted, because the store checks the writer's role in the
  // discussion and she is its admin.
  auto log = page_.store().replay_versions(chat, 1, 0);
  ASSERT_TRUE(log.ok() && log.value() && !log.value()->edits.empty());
  const store::LogEntry& last = log.value()->edits.front();
  EXPECT_TRUE(invites::written_by(last, kAlice));

  // The next run finds the member and does nothing.
  admit();
  // Admission keeps no record of what it has handled: the invitation still reads as accepted, and
  // finding Bob among the members is what stops a second entry.
  EXPECT_EQ(edits_of(chat), 1u);
  EXPECT_EQ(notifies(), before + 1);
}

TEST_F(InvitationsTest, AdmissionSkipsWhatItNeedNotOrMustNotAdmit) {
  struct Case {
    const char* what;
    // Builds the store; the context whose members are checked.
    std::function<base::Id32()> make;
    std::string members;
  };
  const base::Bytes p(32, 0x77);
  const std::vector<Case> cases = {
      {"already a member, under any role or profile",
       [&] {
         // Bob is there already with another profile and the admin role. Admission goes by userId
         // alone, so it neither adds a second entry nor resets the role or profile.
         const base::Id32 chat =
             discussion(kAlice, {M({{"userId", B(kBob)}, {"profileHash", B(p)}, {"role", T("admin")}})});
         EXPECT_TRUE(accept(kBob, invite(kAlice, kBob, chat)).ok());
         return chat;
       },
       list({admin(kAlice), member(kBob, p, "admin")})},
      {"rendered as accepted with only its genesis",
       [&] {
         const base::Id32 chat = discussion(kAlice);
         const base::Id32 invitation = invite(kAlice, kBob, chat);
         // Only the rendered status changes and the log gets no edit. The rendered status picks
         // the candidates, but without an accepting edit signed by the invitee nobody is admitted.
         page_.rendered().exec("UPDATE invite SET content = json_set(content, '$.status', 'accepted') WHERE hash = x'" +
                               base::to_hex(invitation) + "'");
         return chat;
       },
       list({admin(kAlice)})},
      {"a context type outside the six",
       [&] {
         const base::Id32 chat = discussion(kAlice);
         // Accepting succeeds for an unknown context type, so the type has to be checked by
         // admission.
         EXPECT_TRUE(accept(kBob, invite(kAlice, kBob, chat, "forum")).ok());
         return chat;
       },
       list({admin(kAlice)})},
      {"a 20-byte context",
       [&] {
         const base::Id32 chat = discussion(kAlice);
         const base::Id32 invitation = invite(kAlice, kBob, chat);
         EXPECT_TRUE(accept(kBob, invitation).ok());
         // Shortens the context in the rendered row only, after the acceptance, because
         // invite.accept would refuse a context that is not 32 bytes.
         page_.rendered().exec("UPDATE invite SET content = json_set(content, '$.context.__buf', '" +
                               base::to_hex(base::Bytes(20, 3)) + "') WHERE hash = x'" + base::to_hex(invitation) +
                               "'");
         return chat;
       },
       list({admin(kAlice)})},
      {"the invitee changed after another accepted",
       [&] {
         const base::Id32 chat = discussion(kAlice);
         const base::Id32 invitation = invite(kAlice, kBob, chat);
         EXPECT_TRUE(accept(kBob, invitation).ok());
         // Alice may change the invitee, as the inviter can write any field. The status stays
         // accepted, but the accepting edit is Bob's while the invitee is now Carol, so it admits
         // neither of them.
         auto update = operators::parse_update(M({{"$set", M({{"invitee", B(kCarol)}})}}));
         EXPECT_TRUE(page_.store()
                         .apply_local_edit(kAlice, store::Filter::eq(store::Filter{}, "hash", B(bytes(invitation))),
                                           update.value(), std::nullopt)
                         .ok());
         return chat;
       },
       list({admin(kAlice)})},
  };
  std::vector<base::Id32> contexts;
  // All stores are built before the single run, so the cases also stand side by side: one that is
  // skipped must not disturb the others.
  for (const auto& c : cases) contexts.push_back(c.make());
  const size_t before = notifies();
  sorv_test::CaptureStderr err;
  admit();
  // Skipping is a normal outcome and must be silent. Only failures go to stderr.
  EXPECT_EQ(err.lines(), Lines{});
  EXPECT_EQ(notifies(), before);
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(members(contexts[i]), cases[i].members) << cases[i].what;
    EXPECT_EQ(edits_of(contexts[i]), 0u) << cases[i].what;
  }
}

TEST_F(InvitationsTest, TheEntryCarriesTheProfileOfTheEarliestAcceptance) {
  const base::Bytes p1(32, 1), p2(32, 2), p3(32, 3), p4(32, 4);
  // Edit times after the genesis, whose time is now.
  const uint64_t t = 10'000'000'000'000;
  // Two acceptances, the later one written first.
  const base::Id32 earlier_wins = discussion(kAlice);
  const base::Id32 twice = invite(kAlice, kBob, earlier_wins);
  // Written first but dated later, so a choice by order of writing would give p2, while the choice
  // by time gives p1.
  set_accepted(kBob, twice, t + 2000, p2);
  set_accepted(kBob, twice, t + 1000, p1);
  // Two at one time: the smaller edit hash wins.
  const base::Id32 tie = discussion(kAlice);
  const base::Id32 tied = invite(kAlice, kBob, tie);
  set_accepted(kBob, tied, t + 1500, p3);
  set_accepted(kBob, tied, t + 1500, p4);
  auto log = page_.store().replay_versions(tied, 10, 0);
  ASSERT_TRUE(log.ok() && log.value() && log.value()->edits.size() == 2);
  const auto& e = log.value()->edits;
  // The edit hashes depend on the content and can't be known beforehand. The expected profile is
  // therefore worked out from the log: whichever of the two edits has the smaller hash supplies p3
  // or p4.
  const base::Bytes tie_winner = *invites::accepted_profile_hash(e[0].hash < e[1].hash ? e[0] : e[1])->profile_hash;
  // An acceptance without a profile.
  const base::Id32 bare = discussion(kAlice);
  // The invitee still joins, with an entry that has no profileHash.
  set_accepted(kBob, invite(kAlice, kBob, bare), t, std::nullopt);

  admit();
  EXPECT_EQ(members(earlier_wins), list({admin(kAlice), member(kBob, p1)}));
  EXPECT_EQ(members(tie), list({admin(kAlice), member(kBob, tie_winner)}));
  EXPECT_EQ(members(bare), list({admin(kAlice), member(kBob, std::nullopt)}));
}

TEST_F(InvitationsTest, TwoInvitationsOfOneInviteeAdmitOnce) {
  const base::Id32 chat = discussion(kAlice);
  // Both invitations are accepted before the run, so the second one has to notice the member which
  // the first has just added during the same run. Otherwise Bob would be listed twice.
  ASSERT_TRUE(accept(kBob, invite(kAlice, kBob, chat)).ok());
  ASSERT_TRUE(accept(kBob, invite(kAlice, kBob, chat)).ok());
  const size_t before = notifies();
  admit();
  EXPECT_EQ(members(chat), list({admin(kAlice), member(kBob, std::nullopt)}));
  EXPECT_EQ(edits_of(chat), 1u);
  EXPECT_EQ(notifies(), before + 1);
}

TEST_F(InvitationsTest, AContextNotYetRenderedIsAdmittedByALaterRun) {
  const base::Id32 chat = discussion(kAlice);
  ASSERT_TRUE(accept(kBob, invite(kAlice, kBob, chat)).ok());
  const std::string where = " WHERE hash = x'" + base::to_hex(chat) + "'";
  // Moves the discussion's row aside while its document stays in the store, which is the state of
  // a context that has not been rendered yet.
  page_.rendered().exec("CREATE TABLE held AS SELECT * FROM discussion" + where + "; DELETE FROM discussion" + where);
  sorv_test::CaptureStderr err;
  admit();
  EXPECT_EQ(err.lines(), Lines{});
  // Nothing was written and nothing reported: a context without a row is left for later and is no
  // failure.
  EXPECT_EQ(edits_of(chat), 0u);
  page_.rendered().exec("INSERT INTO discussion SELECT * FROM held");
  // No retry had to be queued. The invitation is still rendered as accepted, so each run picks it
  // up again until its invitee is a member.
  admit();
  EXPECT_EQ(members(chat), list({admin(kAlice), member(kBob, std::nullopt)}));
}

TEST_F(InvitationsTest, MembersThatAreNoListCountAsNone) {
  // The empty string stands for removing the field altogether, the others for a text and an object
  // where a list belongs.
  for (const char* members_json : {"", "\"x\"", "{}"}) {
    SCOPED_TRACE(members_json);
    const base::Id32 chat = discussion(kAlice);
    ASSERT_TRUE(accept(kBob, invite(kAlice, kBob, chat)).ok());
    const std::string where = " WHERE hash = x'" + base::to_hex(chat) + "'";
    page_.rendered().exec(std::string("UPDATE discussion SET content = ") +
                          (*members_json ? "json_set(content, '$.members', json('" + std::string(members_json) + "'))"
                                         : "json_remove(content, '$.members')") +
                          where);
    admit();
    // Alice's entry is still there although the rendered list was unusable. The join is added to
    // the list in the store and does not write back what was read from the rendered row.
    EXPECT_EQ(members(chat), list({admin(kAlice), member(kBob, std::nullopt)}));
  }
}

TEST_F(InvitationsTest, ARefusedEditIsReportedOncePerRunAndTheNextInvitationGoesOn) {
  const base::Id32 chat = discussion(kAlice);
  // Carol is no admin of Alice's discussion: the store refuses her edit.
  ASSERT_TRUE(accept(kBob, invite(kCarol, kBob, chat)).ok());
  ASSERT_TRUE(accept(kDave, invite(kAlice, kDave, chat)).ok());
  // The refused join leaves no trace, so the second run tries it again and reports it again, with
  // one line per run. Dave is admitted in the first run and finds himself a member in the second.
  for (int run = 0; run < 2; ++run) {
    sorv_test::CaptureStderr err;
    admit();
    const Lines lines = err.lines();
    ASSERT_EQ(lines.size(), 1u) << run;
    EXPECT_EQ(lines[0].rfind("[invites] join member failed: write-rule validation failed: ", 0), 0u) << lines[0];
  }
  EXPECT_EQ(members(chat), list({admin(kAlice), member(kDave, std::nullopt)}));
}

// ---- Member profiles and the follow-up ----------------------------------------------

TEST_F(InvitationsTest, MemberProfilesOfEveryContextTableBecomePullRootsOfTheLocalUser) {
  std::vector<base::Bytes> wanted;
  uint8_t n = 1;
  // The context types double as table names. In the first round the profile is 32 bytes of 01 and,
  // as n has moved on to 2, the row's hash is 32 bytes of 82, so no two rows share a hash. Of the
  // four members only the second has a usable profileHash: the others have none, one that is not
  // hexadecimal, or are no object.
  for (const char* table : invites::kContextTypes) {
    const base::Bytes p(32, n++);
    wanted.push_back(p);
    page_.rendered().exec(std::string("INSERT INTO ") + table + " (hash, luid, content) VALUES (x'" +
                          base::to_hex(base::Bytes(32, static_cast<uint8_t>(0x80 + n))) + "', x'" +
                          base::to_hex(kAlice) + "', '{\"members\":[{\"userId\":" + buf(kBob) +
                          "},{\"profileHash\":" + buf(p) + "},{\"profileHash\":{\"__buf\":\"zz\"}},7]}')");
  }
  // Without a local user a row adds nothing.
  const base::Bytes orphan(32, 0x66);
  page_.rendered().exec("INSERT INTO album (hash, content) VALUES (x'" + base::to_hex(base::Bytes(32, 0x99)) +
                        "', '{\"members\":[{\"profileHash\":" + buf(orphan) + "}]}')");
  // The roots go to the user in each row's luid, here Alice, and not to the members whose profiles
  // they are.
  invites::pull_member_profiles(page_.rendered().db(), *page_.shared(), *page_.bus());
  for (const auto& p : wanted) EXPECT_TRUE(has_root(kAlice, p)) << base::to_hex(p);
  EXPECT_FALSE(has_root(kAlice, orphan));
  // The exact count shows that the malformed members added no roots of their own.
  EXPECT_EQ(pull_roots(kAlice).size(), wanted.size());
}

TEST_F(InvitationsTest, TheFollowUpAdmitsPullsProfilesAndThenScansOnce) {
  const base::Id32 chat = discussion(kAlice);
  const base::Id32 bobs_profile = profile(kBob);
  ASSERT_TRUE(accept(kBob, invite(kAlice, kBob, chat)).ok());

  // The slot starts out empty, as when no transfer service is running yet. The follow-up has to
  // manage without one.
  auto slot = std::make_shared<TransferSlot>();
  invites::FollowUpHandles handles{page_.rendered().db(), page_.services(), page_.bus(), slot, page_.shared()};
  std::atomic<int> scans{0};
  // Stands in for the real scan, and by checking the store when it is called it proves the order:
  // a scan started too early would miss the new member or the profile root.
  const auto scan = [&](const services::RenderedDb&, const std::shared_ptr<transfer::TransferService>&) {
    ++scans;
    // Steps 1 and 2 are done when the scan starts.
    EXPECT_EQ(members(chat), list({admin(kAlice), member(kBob, bytes(bobs_profile))}));
    EXPECT_TRUE(has_root(kAlice, bytes(bobs_profile)));
  };
  invites::follow_up_with_scan(handles, scan);
  EXPECT_EQ(scans.load(), 0) << "no scan while the slot is empty";
  EXPECT_TRUE(has_root(kAlice, bytes(bobs_profile)));

  // With a service in the slot the same handles now lead to a scan, so the slot is read at each
  // run and not once when the handles are made.
  slot->set(std::make_shared<transfer::TransferService>(page_.bus()));
  invites::follow_up_with_scan(handles, scan);
  EXPECT_EQ(scans.load(), 1);
}

TEST_F(InvitationsTest, AFailedReadIsReportedAndTheRestOfTheFollowUpRuns) {
  const base::Bytes p(32, 0x42);
  // Gives the second step something to do, so that its pull root shows it ran after the first step
  // failed.
  page_.rendered().exec("INSERT INTO workspace (hash, luid, content) VALUES (x'" + base::to_hex(base::Bytes(32, 5)) +
                        "', x'" + base::to_hex(kAlice) + "', '{\"members\":[{\"profileHash\":" + buf(p) + "}]}')");
  // Without the table the query for accepted invitations fails, which breaks the first step only.
  page_.rendered().exec("DROP TABLE invite");
  auto slot = std::make_shared<TransferSlot>();
  slot->set(std::make_shared<transfer::TransferService>(page_.bus()));
  std::atomic<int> scans{0};
  sorv_test::CaptureStderr err;
  invites::follow_up_with_scan({page_.rendered().db(), page_.services(), page_.bus(), slot, page_.shared()},
                               [&](const services::RenderedDb&, const std::shared_ptr<transfer::TransferService>&) {
                                 ++scans;
                               });
  // The failure gives exactly one line, and the steps after it add none.
  EXPECT_EQ(err.lines(), Lines{"[invites] read accepted: read accepted: no such table: invite"});
  EXPECT_TRUE(has_root(kAlice, p));
  EXPECT_EQ(scans.load(), 1);
}

TEST(InviteFollowUp, APullThatAppliedNothingStartsNothing) {
  auto bus = std::make_shared<app_base::SignalBus>();
  std::atomic<int> notified{0};
  bus->add_listener([&](const std::string& name, const CborValue::Array&) {
    if (name == "peer.notify") ++notified;
  });
  // The mutex guards `started`, which the follow-up may change from another thread. That is why
  // the test waits on a condition variable instead of reading the counter directly.
  std::mutex m;
  std::condition_variable cv;
  int started = 0;
  // The handles are empty because the replaced follow-up only counts its calls and never uses
  // them.
  auto hook = app_base::sync::on_pull_finished(bus, pulls::invite_signal_closure({}, [&](invites::FollowUpHandles) {
    std::lock_guard lk(m);
    ++started;
    cv.notify_all();
  }));
  hook(false);
  EXPECT_EQ(notified.load(), 0);
  hook(true);
  // The notify has gone out by the time the hook returns, while the start of the follow-up has to
  // be waited for.
  EXPECT_EQ(notified.load(), 1);
  std::unique_lock lk(m);
  EXPECT_TRUE(cv.wait_for(lk, sorv_test::scaled(std::chrono::seconds(30)), [&] { return started == 1; }));
  // The lock is released while an empty task runs to its end on the shared runtime, which gives a
  // wrongly started second follow-up time to arrive. That follow-up needs the mutex to count
  // itself.
  lk.unlock();
  (void)base::block_on(base::Runtime::global().spawn([] {}));
  lk.lock();
  // Still one: the pull that applied nothing has not started a follow-up late either.
  EXPECT_EQ(started, 1);
}

}  // namespace
}  // namespace invitations_test
}  // namespace backend
