// The state documents over a real store that renders into `rendered.db`:
// their genesis bytes and hashes, the shared state that prepares them (its
// `host.get` answered by the test), entry writes, pull roots, the list of
// backups, `appState.hosts`, and the sync pull set read from the rendered
// tables.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "app_state/entries.hpp"
#include "app_state/genesis.hpp"
#include "base/crypto.hpp"
#include "base/hex.hpp"
#include "sync/pull_roots.hpp"
#include "page_store.hpp"
#include "sorv-testing/deadlines.hpp"
#include "shared_state/ensure.hpp"

namespace backend {
namespace state_documents_test {
namespace {

using cbor::CborValue;
using sorv_test::A;
using sorv_test::B;
using sorv_test::Bool;
using sorv_test::I;
using sorv_test::M;
using sorv_test::T;
using sorv_test::U;
using testing::PageAnswer;

// The fill bytes differ so that a mixed-up id is visible in hex; the backup test tells the two
// devices apart by their leading 22 and 33.
const base::Bytes kUid(32, 0x11), kHid(32, 0x22), kOtherHid(32, 0x33);

base::Bytes bytes_of(const base::Id32& id) { return base::Bytes(id.begin(), id.end()); }
// Takes its first argument by value and extends that copy, so the layouts can start from a single
// head byte.
base::Bytes append(base::Bytes a, std::initializer_list<base::Bytes> parts) {
  for (const auto& p : parts) a.insert(a.end(), p.begin(), p.end());
  return a;
}
base::Bytes ascii(std::string_view s) { return base::Bytes(s.begin(), s.end()); }

// The canonical bytes of the appState genesis, written out by hand.
base::Bytes app_state_layout(std::string_view app, const base::Bytes& uid) {
  // 0xa7 opens a map of seven entries, 0x60 plus a length opens a short text, 0x58 0x20 a string
  // of 32 bytes, and 0xf5 is true. The one-byte text head works only for lengths up to 23, so a
  // longer app name would need another head. Keys are ordered by length and then by bytes: v, app,
  // uid, time, _type, share, write. Time is zero, so the bytes depend on nothing but the app name
  // and the user.
  return append({0xa7}, {{0x61, 'v', 0x01},
                         {static_cast<uint8_t>(0x60 + 3)}, ascii("app"), {static_cast<uint8_t>(0x60 + app.size())},
                         ascii(app), {0x63}, ascii("uid"), {0x58, 0x20}, uid,
                         {0x64}, ascii("time"), {0x00},
                         {0x65}, ascii("_type"), {0x68}, ascii("appState"),
                         {0x65}, ascii("share"), {0xa1, 0x64}, ascii("self"), {0xf5},
                         {0x65}, ascii("write"), {0xa2, 0x61, '*', 0x63}, ascii("uid"),
                         {0x66}, ascii("$child"), {0xa1, 0x69}, ascii("hostState"),
                         {0xa2, 0x61, '*', 0x63}, ascii("uid"), {0x67}, ascii("$create"), {0x63}, ascii("uid")});
}
base::Bytes host_state_layout(const base::Bytes& parent, const base::Bytes& uid, const base::Bytes& hid) {
  // A map of six entries in the same key order; hid and uid are equally long, so their bytes
  // decide. The parent is the hash of the appState document, held as raw bytes.
  return append({0xa6}, {{0x61, 'v', 0x01},
                         {0x63}, ascii("hid"), {0x58, 0x20}, hid,
                         {0x63}, ascii("uid"), {0x58, 0x20}, uid,
                         {0x64}, ascii("time"), {0x00},
                         {0x65}, ascii("_type"), {0x69}, ascii("hostState"),
                         {0x66}, ascii("parent"), {0x58, 0x20}, parent});
}
base::Bytes sha(const base::Bytes& b) {
  auto d = base::sha256(b);
  return base::Bytes(d.begin(), d.end());
}

TEST(StateGenesis, BytesAndHashesFollowTheLayout) {
  const auto app = app_state::app_state_genesis("Quorin", kUid);
  auto encoded = app.hashable_bytes();
  ASSERT_TRUE(encoded.ok());
  const base::Bytes layout = app_state_layout("Quorin", kUid);
  // Checks the handwritten layout itself before it is used as the reference: 15 bytes up to the
  // end of the app name, 38 for uid, 6 for time, 15 for _type, 13 for share and 50 for write make
  // 137.
  ASSERT_EQ(layout.size(), 137u);
  EXPECT_EQ(encoded.value().size(), 137u);
  // The first 15 bytes are the map head, the version entry and the app name with its key, spelled
  // out in hex so that they do not depend on the helpers above.
  EXPECT_EQ(base::to_hex(base::ByteView(encoded.value()).first(15)), "a7617601636170706651756f72696e");
  EXPECT_EQ(base::to_hex(encoded.value()), base::to_hex(layout));
  const base::Bytes app_hash = sha(layout);
  EXPECT_EQ(bytes_of(app_state::app_state_hash("Quorin", kUid)), app_hash);

  // The appState hash goes into these bytes as the parent, so any change to the appState genesis
  // also changes the hash of every hostState below it.
  const base::Bytes host_layout = host_state_layout(app_hash, kUid, kHid);
  auto host_encoded = app_state::host_state_genesis(app_state::app_state_hash("Quorin", kUid), kUid, kHid)
                          .hashable_bytes();
  ASSERT_TRUE(host_encoded.ok());
  EXPECT_EQ(base::to_hex(host_encoded.value()), base::to_hex(host_layout));
  EXPECT_EQ(bytes_of(app_state::host_state_hash(app_state::app_state_hash("Quorin", kUid), kUid, kHid)),
            sha(host_layout));

  // Another name, user or host gives another hash; the same inputs the same.
  const auto h = app_state::app_state_hash("Quorin", kUid);
  EXPECT_EQ(app_state::app_state_hash("Quorin", kUid), h);
  EXPECT_NE(app_state::app_state_hash("Quorin2", kUid), h);
  EXPECT_NE(app_state::app_state_hash("Quorin", base::Bytes(32, 0x12)), h);
  EXPECT_NE(app_state::host_state_hash(h, kUid, kOtherHid), app_state::host_state_hash(h, kUid, kHid));
}

// ---- Through the store ------------------------------------------------------------

// A page store whose shared state asks the test for `host.get`.
class StateDocumentsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The hook counts each request before it takes the lock. The lock guards only the answer,
    // which a test may replace while other threads are asking.
    page_.shared()->host_get = [this]() -> base::Result<CborValue> {
      ++host_gets_;
      std::lock_guard lk(answer_lock_);
      return host_answer_;
    };
  }

  // Affects only later requests. Once a call has succeeded, the shared state keeps the host id and
  // does not ask again, so a new answer must be set before that.
  void answer_host_get(base::Result<CborValue> answer) {
    std::lock_guard lk(answer_lock_);
    host_answer_ = std::move(answer);
  }

  base::Result<shared_state::EnsuredStates> ensure(const base::Bytes& uid = kUid) {
    return shared_state::ensure_states(*page_.shared(), uid);
  }

  // How many versions the log of `hash` holds.
  size_t versions(const base::Id32& hash) {
    auto v = page_.store().replay_versions(hash, 100, 0);
    EXPECT_TRUE(v.ok()) << v.error().text();
    // The genesis counts as one version and each edit adds one; a hash without a log gives 0. A
    // failed read is recorded as a test failure and also gives 0.
    return v.ok() && v.value() ? 1 + v.value()->edit_count : 0;
  }

  CborValue stored(const base::Id32& hash) {
    auto d = page_.store().get(hash);
    // EXPECT is used because the ASSERT macros return without a value, which a function with a
    // result does not allow. The null returned below lets the caller go on without touching a
    // missing document.
    EXPECT_TRUE(d.ok() && d.value()) << "no document";
    return d.ok() && d.value() ? d.value()->value() : CborValue::null();
  }

  testing::PageStore page_;
  std::atomic<int> host_gets_{0};
  std::mutex answer_lock_;
  // The default answer has an id but no name, which is why the facts in most tests have no name
  // entry.
  base::Result<CborValue> host_answer_{M({{"hid", B(kHid)}})};
};

TEST_F(StateDocumentsTest, EnsureDocumentStoresTheGenesisAsItIs) {
  const auto genesis = app_state::app_state_genesis("Quorin", kUid);
  auto first = app_state::ensure_document(page_.store(), genesis, "appState");
  ASSERT_TRUE(first.ok()) << first.error().text();
  EXPECT_EQ(first.value(), app_state::app_state_hash("Quorin", kUid));
  const CborValue doc = stored(first.value());
  EXPECT_EQ(doc.get("time")->debug(), U(0).debug());
  // Hashing the document again from what was stored shows that the store added or stamped nothing.
  // Otherwise the hash computed from name and user would no longer lead to the document.
  auto again = store::document_hash(store::Document::from_value(doc).value());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.value(), first.value()) << "the stored genesis keeps its hash";

  auto second = app_state::ensure_document(page_.store(), genesis, "appState");
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second.value(), first.value());
  EXPECT_EQ(versions(first.value()), 1u) << "a second ensure creates nothing";
}

TEST_F(StateDocumentsTest, EnsureStatesCreatesBothAndWritesFactsOnce) {
  auto states = ensure();
  ASSERT_TRUE(states.ok()) << states.error().text;
  EXPECT_EQ(states->uid, kUid);
  EXPECT_EQ(states->hid, kHid);
  // Both hashes can be computed without the store: the first from app name and user, the second
  // from the first plus user and host.
  EXPECT_EQ(states->app_state_hash, app_state::app_state_hash("Quorin", kUid));
  EXPECT_EQ(states->host_state_hash, app_state::host_state_hash(states->app_state_hash, kUid, kHid));
  const CborValue host = stored(states->host_state_hash);
  EXPECT_EQ(host.get("parent")->debug(), B(bytes_of(states->app_state_hash)).debug());
  EXPECT_EQ(host.get("facts")->debug(),
            M({{"os", T("linux")}, {"type", T("desktop")}, {"version", T("0.1.22")}}).debug())
      << "no name: the core gave none";
  EXPECT_EQ(versions(states->app_state_hash), 1u);
  // The facts are not part of the genesis, because they would change its hash. They arrive as an
  // edit, hence two versions.
  EXPECT_EQ(versions(states->host_state_hash), 2u) << "the genesis and one facts edit";

  // Later calls write nothing and do not ask the core again.
  ASSERT_TRUE(ensure().ok());
  EXPECT_EQ(versions(states->host_state_hash), 2u);
  EXPECT_EQ(host_gets_.load(), 1);

  // A restart with equal facts: the comparison finds nothing to write.
  auto restarted = std::make_shared<SharedState>();
  // The new state shares the store but remembers nothing of the first run. Only the comparison
  // with the facts already stored can keep it from writing a third version.
  restarted->services.set(page_.services());
  restarted->host_get = page_.shared()->host_get;
  ASSERT_TRUE(shared_state::ensure_states(*restarted, kUid).ok());
  EXPECT_EQ(versions(states->host_state_hash), 2u);
}

TEST_F(StateDocumentsTest, TheHostNameComesFromTheFirstAnswer) {
  answer_host_get(M({{"name", T("desk")}, {"hid", B(kHid)}}));
  auto states = ensure();
  ASSERT_TRUE(states.ok()) << states.error().text;
  EXPECT_EQ(stored(states->host_state_hash).get("facts")->get("name")->debug(), T("desk").debug());
  // The outer optional tells whether the cell has been set, the inner one whether the core gave a
  // name, so a known lack of a name differs from not having asked yet.
  EXPECT_EQ(page_.shared()->host_name.get(), std::optional(std::optional<std::string>("desk")));
}

TEST_F(StateDocumentsTest, HostGetFailuresKeepNothing) {
  struct Case {
    const char* what;
    base::Result<CborValue> answer;
    std::string error;
  };
  // An answer that arrives but holds no hid as bytes gives one common error, whatever its shape.
  // An error from the core itself is passed on with its text unchanged.
  const Case cases[] = {
      {"no hid", M({{"name", T("x")}}), "host.get: no hid"},
      {"hid as text", M({{"hid", T("22")}}), "host.get: no hid"},
      {"not a map", A({B(kHid)}), "host.get: no hid"},
      {"the core refuses", base::err("no kernel attached"), "no kernel attached"},
  };
  for (const auto& c : cases) {
    answer_host_get(c.answer);
    const int before = host_gets_.load();
    auto r = ensure();
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().text, c.error) << c.what;
    // The counter is compared with its value just before the call, so each failed attempt is shown
    // to have asked exactly once.
    EXPECT_EQ(host_gets_.load(), before + 1) << c.what << ": the next call asks again";
    // Were the cell filled on a failure, later calls would go on with a host id that nobody
    // supplied.
    EXPECT_FALSE(page_.shared()->host_id.is_set()) << c.what;
  }
  // The same shared state recovers as soon as a good answer comes, so the failures above have left
  // nothing behind that blocks it.
  answer_host_get(M({{"hid", B(kHid)}}));
  EXPECT_TRUE(ensure().ok());
}

TEST_F(StateDocumentsTest, BeforeTheSetUpNothingIsAsked) {
  // This state has no services set. Its hook would give a perfectly good answer, so the refusal
  // can only come from the missing services.
  SharedState fresh;
  int asked = 0;
  fresh.host_get = [&]() -> base::Result<CborValue> {
    ++asked;
    return M({{"hid", B(kHid)}});
  };
  auto r = shared_state::ensure_states(fresh, kUid);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "shared state used before the app started");
  EXPECT_EQ(asked, 0);
  EXPECT_FALSE(fresh.host_id.is_set());
  EXPECT_TRUE(fresh.prepared.empty());
}

TEST_F(StateDocumentsTest, ConcurrentFirstCallsCreateEachDocumentOnce) {
  constexpr int kCalls = 6;
  std::vector<std::thread> threads;
  std::atomic<int> failed{0};
  for (int i = 0; i < kCalls; ++i)
    threads.emplace_back([&] {
      // The threads only count failures; the assertion is made after all of them have joined.
      if (!ensure().ok()) ++failed;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed.load(), 0);
  const auto app = app_state::app_state_hash("Quorin", kUid);
  EXPECT_EQ(versions(app), 1u);
  // Two versions are the genesis and a single facts edit. If the racing calls each wrote their
  // facts, the log would hold up to seven.
  EXPECT_EQ(versions(app_state::host_state_hash(app, kUid, kHid)), 2u);
}

TEST_F(StateDocumentsTest, HostSettingsWriteAndRemoveOneEntry) {
  const base::Bytes borrower(32, 0xAB), other(32, 0xCD);
  const std::string key = base::to_hex(borrower), other_key = base::to_hex(other);
  // No call to ensure comes before this one, so writing a setting has to prepare both state
  // documents by itself.
  ASSERT_TRUE(app_state::set_host_setting(*page_.shared(), kUid, "lending", key, U(2048)).ok());
  ASSERT_TRUE(app_state::set_host_setting(*page_.shared(), kUid, "lending", other_key, U(7)).ok());
  auto states = ensure();
  ASSERT_TRUE(states.ok());
  EXPECT_EQ(stored(states->host_state_hash).get("settings")->get("lending")->debug(),
            M({{key, U(2048)}, {other_key, U(7)}}).debug());
  // A missing value removes the entry under that key and leaves its neighbour in the same map
  // untouched.
  ASSERT_TRUE(app_state::set_host_setting(*page_.shared(), kUid, "lending", key, std::nullopt).ok());
  EXPECT_EQ(stored(states->host_state_hash).get("settings")->get("lending")->debug(), M({{other_key, U(7)}}).debug());

  // Removing an entry that was never written succeeds too; what counts here is that the setting's
  // name is accepted for a hostState.
  auto refused = app_state::set_host_setting(*page_.shared(), kUid, "pullRoots", "ab", std::nullopt);
  EXPECT_TRUE(refused.ok()) << "pullRoots may be given at Host";
  auto user_only = app_state::set_host_setting(*page_.shared(), kUid, "nope", "ab", U(1));
  ASSERT_FALSE(user_only.ok());
  EXPECT_EQ(user_only.error().text, "unknown setting nope");
}

TEST_F(StateDocumentsTest, StatusEntriesAreCheckedBeforeAnyWrite) {
  auto states = ensure();
  ASSERT_TRUE(states.ok());
  const size_t before = versions(states->host_state_hash);
  struct Case {
    const char* what;
    std::string name, id;
    std::string error;
  };
  // The message begins with the refused id, so for an empty id it begins with a space. A dot
  // matters because edits address fields by dotted paths, where a.b would mean a field inside
  // another. Names of settings and of statuses are looked up separately, so lending is unknown as
  // a status.
  const Case cases[] = {
      {"empty id", "backups", "", " is not a valid key or id (use A-Z a-z 0-9 _ -)"},
      {"id with a dot", "backups", "a.b", "a.b is not a valid key or id (use A-Z a-z 0-9 _ -)"},
      {"unregistered status", "other", "ab", "unknown setting other"},
      {"a setting is no status", "lending", "ab", "unknown setting lending"},
  };
  for (const auto& c : cases) {
    auto r = app_state::set_status_entry(*states, c.name, c.id, U(1));
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().text(), c.error) << c.what;
  }
  // The version count is the proof that the checks run before the edit; a refusal after the write
  // would have raised it.
  EXPECT_EQ(versions(states->host_state_hash), before);
  ASSERT_TRUE(app_state::set_status_entry(*states, "backups", "ab01", M({{"size", U(3)}})).ok());
  // The entry sits under status, then its name, then its id, and nothing from the refused calls
  // appears beside it.
  EXPECT_EQ(stored(states->host_state_hash).get("status")->debug(), M({{"backups", M({{"ab01", M({{"size", U(3)}})}})}}).debug());
}

TEST_F(StateDocumentsTest, PullRootsAreWrittenOnceAndAlwaysSignalled) {
  std::atomic<int> triggers{0};
  std::mutex m;
  std::vector<std::string> trigger_args;
  // The bus hands over every signal, so other names are skipped. The arguments are collected under
  // a lock because the listener may run on a thread other than the test's.
  page_.bus()->add_listener([&](const std::string& name, const CborValue::Array& args) {
    if (name != "sync.trigger_pull") return;
    ++triggers;
    std::lock_guard lk(m);
    trigger_args.push_back(A(args).debug());
  });
  auto& bus = *page_.bus();

  auto short_root = app_state::add_pull_root(*page_.shared(), kUid, base::Bytes(31, 1), bus);
  ASSERT_FALSE(short_root.ok());
  EXPECT_EQ(short_root.error().code, 400);
  EXPECT_EQ(short_root.error().text, "root must be 32 bytes");
  // The length is checked before the states are prepared, which is visible in the core not having
  // been asked for the host.
  EXPECT_EQ(host_gets_.load(), 0) << "refused before anything else";

  const base::Bytes root(32, 0x5e);
  ASSERT_TRUE(app_state::add_pull_root(*page_.shared(), kUid, root, bus).ok());
  auto states = ensure();
  ASSERT_TRUE(states.ok());
  const size_t after_first = versions(states->app_state_hash);
  // The genesis and the one edit that added the root.
  EXPECT_EQ(after_first, 2u);
  const CborValue app_doc = stored(states->app_state_hash);
  const CborValue* entry = app_doc.get("settings")->get("pullRoots")->get(base::to_hex(root));
  ASSERT_NE(entry, nullptr);
  EXPECT_TRUE(entry->get("addedAt") && entry->get("addedAt")->as_u64());
  ASSERT_TRUE(app_state::add_pull_root(*page_.shared(), kUid, root, bus).ok());
  EXPECT_EQ(versions(states->app_state_hash), after_first) << "a root added twice is written once";
  // The second call wrote nothing but still sent its signal, so adding a known root again can be
  // used to ask for another pull.
  EXPECT_EQ(triggers.load(), 2);
  {
    std::lock_guard lk(m);
    EXPECT_EQ(trigger_args, std::vector<std::string>(2, A({B(kUid)}).debug()));
  }

  // A root only in this device's hostState is there already.
  const base::Bytes host_root(32, 0x6f);
  // Here the root is written to the hostState and not to the appState. The next call has to look
  // in both documents to see that it need not write.
  ASSERT_TRUE(app_state::set_host_setting(*page_.shared(), kUid, "pullRoots", base::to_hex(host_root), M()).ok());
  ASSERT_TRUE(app_state::add_pull_root(*page_.shared(), kUid, host_root, bus).ok());
  EXPECT_EQ(versions(states->app_state_hash), after_first);
  EXPECT_EQ(triggers.load(), 3);
}

// Writes `status` into the hostState of device `hid` through the store.
base::Id32 host_with_status(testing::PageStore& page, const shared_state::EnsuredStates& states, const base::Bytes& hid,
                            CborValue status) {
  // For a device that already has its hostState this returns the existing hash, so the helper
  // serves both the test's own device and others.
  auto hash = app_state::ensure_document(page.store(), app_state::host_state_genesis(states.app_state_hash, states.uid, hid),
                                         "hostState");
  EXPECT_TRUE(hash.ok()) << hash.error().text();
  operators::Update u;
  // Sets the whole status field in one edit, bypassing the checks of single entries, so that
  // malformed records can be stored as well.
  u.set.emplace("status", std::move(status));
  EXPECT_TRUE(app_state::apply_state_edit(states, hash.value(), u).ok());
  return hash.value();
}

TEST_F(StateDocumentsTest, BackupsOfEveryDevice) {
  auto states = ensure();
  ASSERT_TRUE(states.ok());
  EXPECT_TRUE(shared_state::list_backups(*states).empty()) << "no record anywhere";
  const base::Bytes lender(32, 0x71), lender_host(32, 0x72);
  auto record = [&](CborValue size, CborValue time) {
    return M({{"lender", B(lender)}, {"lenderHost", B(lender_host)}, {"size", std::move(size)}, {"time", std::move(time)}});
  };
  // 0b is complete. In 0a the negative size is dropped but the record stays. The key zz is not hex
  // and 0c has a lender that is not bytes, so both are left out. 0d lacks size and time and is
  // still listed.
  host_with_status(page_, *states, kHid,
                   M({{"backups", M({{"0b", record(U(10), U(20))},
                                     {"0a", record(I(-1), U(5))},
                                     {"zz", record(U(1), U(1))},
                                     {"0c", M({{"lender", T("x")}, {"lenderHost", B(lender_host)}})},
                                     {"0d", M({{"lender", B(lender)}, {"lenderHost", B(lender_host)}})}})}}));
  host_with_status(page_, *states, kOtherHid, M({{"backups", M({{"ff", record(U(1), T("later"))}})}}));

  auto listed = shared_state::list_backups(*states);
  // Each line shows the first two hex digits of the device, the hash, the size and the time, with
  // a dash for a missing number.
  std::vector<std::string> seen;
  for (const auto& e : listed)
    seen.push_back(base::to_hex(e.hid).substr(0, 2) + " " + base::to_hex(e.hash) + " " +
                   (e.size ? std::to_string(*e.size) : "-") + " " + (e.time ? std::to_string(*e.time) : "-"));
  std::sort(seen.begin(), seen.end());  // the devices come in the store's order
  EXPECT_EQ(seen, (std::vector<std::string>{"22 0a - 5", "22 0b 10 20", "22 0d - -", "33 ff 1 -"}));
  // Lender and lender host are required of each record, so each listed one can be compared without
  // a check for absence.
  for (const auto& e : listed) {
    EXPECT_EQ(e.lender, lender);
    EXPECT_EQ(e.lender_host, lender_host);
  }
}

TEST_F(StateDocumentsTest, HostsListsEveryDeviceWithItsSettings) {
  // An empty list, a uid as text, a map and a bare number are refused with the same message, as is
  // a call without arguments below.
  for (auto args : {A(), A({T("uid")}), M({{"uid", B(kUid)}}), U(1)}) {
    PageAnswer a = page_.call("appState.hosts", args);
    EXPECT_EQ(a.describe(), "400 expected [uid]") << args.debug();
  }
  PageAnswer none = page_.call("appState.hosts", std::nullopt);
  EXPECT_EQ(none.describe(), "400 expected [uid]");

  // A second argument is ignored. The states have not been prepared by the test, so this call
  // creates the entry for the own device.
  PageAnswer one = page_.call("appState.hosts", A({B(kUid), T("ignored")}));
  auto entries = testing::items(one);
  ASSERT_EQ(entries.size(), 1u) << one.describe();
  // Fields the document does not have are filled in: groups and status as empty maps, settings
  // with an empty map for lending and for pullRoots. The page can read them without testing for
  // their presence.
  EXPECT_EQ(entries[0].debug(),
            M({{"self", Bool(true)},
               {"facts", M({{"os", T("linux")}, {"type", T("desktop")}, {"version", T("0.1.22")}})},
               {"groups", M()},
               {"status", M()},
               {"settings", M({{"lending", M()}, {"pullRoots", M()}})},
               {"hid", B(kHid)}})
                .debug());

  // A second device of the user, with its own settings.
  auto states = ensure();
  ASSERT_TRUE(states.ok());
  auto other = app_state::ensure_document(
      page_.store(), app_state::host_state_genesis(states->app_state_hash, kUid, kOtherHid), "hostState");
  ASSERT_TRUE(other.ok());
  operators::Update u;
  // The dotted path creates the maps on the way, so lending holds ab although this hostState had
  // no settings before.
  u.set.emplace("settings.lending.ab", U(9));
  u.set.emplace("groups.lab", Bool(true));
  ASSERT_TRUE(app_state::apply_state_edit(*states, other.value(), u).ok());
  auto two = testing::items(page_.call("appState.hosts", A({B(kUid)})));
  ASSERT_EQ(two.size(), 2u);
  // The test does not rely on the order of the two entries; each is recognised by its self flag,
  // and the count makes sure that exactly one carries it.
  int selves = 0;
  for (const auto& e : two) {
    const bool self = *e.get("self")->as_bool();
    selves += self;
    EXPECT_EQ(*e.get("hid")->as_bytes(), self ? kHid : kOtherHid);
    if (!self) {
      // Facts are written only for the device that is running, so the second one shows an empty
      // map.
      EXPECT_EQ(e.get("facts")->debug(), M().debug());
      EXPECT_EQ(e.get("groups")->debug(), M({{"lab", Bool(true)}}).debug());
      EXPECT_EQ(e.get("settings")->debug(), M({{"lending", M({{"ab", U(9)}})}, {"pullRoots", M()}}).debug());
    }
  }
  EXPECT_EQ(selves, 1);
}

// ---- The sync pull set -------------------------------------------------------------

class PullRootsTest : public StateDocumentsTest {
 protected:
  std::vector<std::string> roots(const base::Bytes& uid = kUid) {
    std::vector<std::string> out;
    for (const auto& id : pulls::compute_pull_roots(page_.rendered().db(), *page_.shared(), uid))
      out.push_back(base::to_hex(id));
    return out;
  }
  // Writes straight into the rendered table without the store, so a test can place any hash there,
  // even one of the wrong length.
  void put_row(const std::string& table, const base::Bytes& hash) {
    page_.rendered().exec("INSERT INTO \"" + table + "\" (hash, content) VALUES (x'" + base::to_hex(hash) + "', '{}')");
  }
  std::string app_hex(const base::Bytes& uid = kUid) {
    return base::to_hex(app_state::app_state_hash("Quorin", uid));
  }
};

TEST_F(PullRootsTest, AFreshDeviceGivesTheAppStateHash) {
  // No state document exists yet; the hash follows from app name and user alone, so a new device
  // knows what to pull before it has stored anything.
  EXPECT_EQ(roots(), std::vector<std::string>{app_hex()});
  EXPECT_EQ(roots(base::Bytes(32, 0x44)), std::vector<std::string>{app_hex(base::Bytes(32, 0x44))});
}

TEST_F(PullRootsTest, ABusyConnectionDelaysTheRootsButDropsNone) {
  const base::Bytes root(32, 0xc3);
  ASSERT_TRUE(app_state::add_pull_root(*page_.shared(), kUid, root, *page_.bus()).ok());
  auto& mutex = page_.rendered().db()->mutex();
  auto guard = mutex.lock();
  // The launch policy forces a thread of its own. A deferred call would run only at get, and no
  // waiter would ever appear.
  auto asked = std::async(std::launch::async, [&] { return roots(); });
  const auto until = std::chrono::steady_clock::now() + sorv_test::scaled(std::chrono::seconds(10));
  while (mutex.waiters() == 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(mutex.waiters(), 1u) << "the pull set did not wait for the connection";
  // Released before get is called, since the other thread cannot finish while the connection is
  // held.
  guard.unlock();
  // The key of the added root follows the appState hash, so the wait for the connection cost the
  // answer nothing.
  EXPECT_EQ(asked.get(), (std::vector<std::string>{app_hex(), base::to_hex(root)}));
}

TEST_F(PullRootsTest, TablesAppStateAndKeysInOrder) {
  const base::Bytes doc_a(32, 0xa1), doc_b(32, 0xb2), root(32, 0xc3), host_root(32, 0xd4);
  put_row("discussion", doc_a);
  put_row("forumFollow", doc_b);
  // Other users' documents count too.
  put_row("channel", base::Bytes(32, 0xe5));
  // Rows of another length are dropped.
  put_row("profile", base::Bytes(16, 0x01));
  auto states = ensure();
  ASSERT_TRUE(states.ok());
  operators::Update u;
  // Only keys that decode to exactly 32 bytes count. The uppercase one does, as AB and 31 further
  // bytes make 32, while the keys of 31 and 33 bytes and xyz are dropped.
  u.set.emplace("settings.pullRoots", M({{base::to_hex(root), M()},
                                         {base::to_hex(doc_a), M()},
                                         {"AB" + base::to_hex(base::Bytes(31, 0xab)), M()},  // uppercase
                                         {base::to_hex(base::Bytes(31, 1)), M()},
                                         {base::to_hex(base::Bytes(33, 1)), M()},
                                         {"xyz", M()}}));
  ASSERT_TRUE(app_state::apply_state_edit(*states, states->app_state_hash, u).ok());
  ASSERT_TRUE(app_state::set_host_setting(*page_.shared(), kUid, "pullRoots", base::to_hex(host_root), M()).ok());

  auto got = roots();
  // Table hashes in the union's order, then the appState hash, its keys in
  // key order, then this device's keys.
  std::vector<std::string> tables(got.begin(), got.begin() + 3);
  EXPECT_EQ(tables, (std::vector<std::string>{base::to_hex(doc_a), base::to_hex(base::Bytes(32, 0xe5)),
                                              base::to_hex(doc_b)}));
  std::vector<std::string> rest(got.begin() + 3, got.end());
  // In the stored map's order: the uppercase key sorts first.
  std::vector<std::string> keys{base::to_hex(base::Bytes(32, 0xab)), base::to_hex(doc_a), base::to_hex(root)};
  std::vector<std::string> expected{app_hex()};
  expected.insert(expected.end(), keys.begin(), keys.end());
  expected.push_back(base::to_hex(host_root));
  // The list is not made unique: the first document is found once through its table and once
  // through its key.
  EXPECT_EQ(rest, expected) << "a document that is also a key appears twice";

  // Another user sees the table hashes, its own appState hash and no keys.
  auto stranger = roots(base::Bytes(32, 0x44));
  // Three table hashes and the one appState hash. The pull roots belong to the first user's state
  // documents and do not show up here.
  EXPECT_EQ(stranger.size(), 4u);
  EXPECT_EQ(stranger.back(), app_hex(base::Bytes(32, 0x44)));
}

TEST_F(PullRootsTest, AMissingTypeTableDropsOnlyTheTableHashes) {
  put_row("discussion", base::Bytes(32, 0xa1));
  const base::Bytes root(32, 0xc3);
  ASSERT_TRUE(app_state::add_pull_root(*page_.shared(), kUid, root, *page_.bus()).ok());
  // The row in discussion is lost along with the missing table, so the table hashes come all
  // together or not at all. The appState hash and its keys are read apart from them and remain.
  page_.rendered().exec("DROP TABLE readCursor");
  EXPECT_EQ(roots(), (std::vector<std::string>{app_hex(), base::to_hex(root)}));
}

TEST_F(PullRootsTest, HostKeysOnlyOnceTheHostIsKnown) {
  // A hostState row of this device exists before this run knows its id.
  auto states = ensure();
  ASSERT_TRUE(states.ok());
  const base::Bytes host_root(32, 0xd4);
  ASSERT_TRUE(app_state::set_host_setting(*page_.shared(), kUid, "pullRoots", base::to_hex(host_root), M()).ok());
  auto fresh = std::make_shared<SharedState>();
  // The hostState and its root are already in the database, but without a host id this state
  // cannot tell which row is its own, so only the appState hash is given.
  EXPECT_EQ(pulls::compute_pull_roots(page_.rendered().db(), *fresh, kUid).size(), 1u);
  fresh->host_id.set(kHid);
  // Once the id is set, the root from this device's hostState joins the appState hash, with no
  // further change to the database.
  EXPECT_EQ(pulls::compute_pull_roots(page_.rendered().db(), *fresh, kUid).size(), 2u);
}

}  // namespace
}  // namespace state_documents_test
}  // namespace backend
