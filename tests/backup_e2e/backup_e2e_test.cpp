// Backups end to end, in order on one setup of two real cores. Alice's
// `quorin` (A) on core 1 writes documents and files, sets up her recovery
// words and exports a backup. A `quorin` on core 2 that has never seen
// Alice (C) restores it: her documents are refused, her files come back.
// Core 2 then joins Alice's identity as a new machine of hers would, and
// her program there (B) restores the backup whole, again, and refuses
// other words.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "base/hex.hpp"
#include "sorv-backup/app_backup.hpp"
#include "sorv-sdk/backup.hpp"
#include "sorv-testing/temp_dir.hpp"
#include "sync_world.hpp"

namespace sync_e2e {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Handed to core 1 when joining is enabled and repeated in the request core 2 sends.
constexpr const char* kJoinCode = "123456";
// A valid phrase that is not Alice's.
constexpr const char* kOtherWords =
    "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about";

CborValue text(const std::string& s) { return CborValue::text(s); }
CborValue bytes(base::ByteView b) { return CborValue::bytes(b); }
// Takes the entries by value so that they can be moved into the map, in the order given.
CborValue map(std::vector<std::pair<std::string, CborValue>> entries) {
  CborValue::Map m;
  for (auto& [k, v] : entries) m.emplace_back(CborValue::text(k), std::move(v));
  return CborValue::map(std::move(m));
}
// The expected body of the signal that ends a restore's file phase: files_end(2, 0, 0) when both
// files were written, files_end(0, 2, 0) when both were there already.
CborValue files_end(uint64_t restored, uint64_t already_present, uint64_t failed) {
  return map({{"restored", CborValue::uinteger(restored)},
              {"alreadyPresent", CborValue::uinteger(already_present)},
              {"failed", CborValue::uinteger(failed)}});
}
// A missing or non-integer field gives the largest uint64_t rather than 0, so a check such as
// "rejected equals 0" fails when the answer has no such field.
uint64_t u64(const CborValue& v, const char* key) {
  const CborValue* f = v.get(key);
  return f && f->as_u64() ? *f->as_u64() : ~uint64_t{0};
}

// The progress signal of the export's phase, or an empty text.
std::string export_phase(const CborValue& signal) {
  // A signal is an array of a name and a body. Other names, malformed bodies and any `op` but
  // "export" all end in the empty text, so callers can run this over every signal the page
  // received.
  const auto* items = signal.as_array();
  if (!items || items->size() < 2 || !(*items)[0].as_text() || *(*items)[0].as_text() != "backup.progress") return "";
  const CborValue* op = (*items)[1].get("op");
  const CborValue* phase = (*items)[1].get("phase");
  if (!op || !op->as_text() || *op->as_text() != "export" || !phase || !phase->as_text()) return "";
  return *phase->as_text();
}

// Until `done` holds, for at most `limit`.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = kStep) {
  // The condition is tested before the deadline, so it runs at least once even with a limit of
  // zero, and once more after the last sleep.
  const auto until = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// Names only, without descending into subdirectories. The set keeps them sorted, which the set
// difference taken on two such listings requires.
std::set<std::string> regular_files(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.is_regular_file()) out.insert(e.path().filename().string());
  return out;
}

// The state the tests hand on to one another: the first one fills in the backup, the words and the
// expected hashes, and the later ones compare against them. The cores are declared first and so
// are destroyed last, after the destructor has stopped the programs that use them.
struct World {
  CoreSide one, two;
  User alice{"Alice", {}, {}, {}};
  // Core 2's own user, whose program never met Alice.
  User stranger{"Stranger", {}, {}, {}};
  // Alice's program on core 2 once that core has joined her identity.
  User renewed{"Alice on core 2", {}, {}, {}};
  sorv_test::TempDir out;
  fs::path backup;
  std::string phrase;
  // What A wrote and exported.
  uint64_t ds = 0;
  // The cursor read from the backup file itself; a restore has to report the same number as
  // `asOf`.
  uint64_t as_of = 0;
  std::vector<base::Id32> roots;
  base::Id32 trashed{};
  // Collected on A just before the export. B must hold each of them after its restore.
  std::set<std::string> edit_hashes;
  std::string big, damaged;
  // Each flag is set only when its step got through, and later tests assert on it, so an early
  // failure shows as a failed precondition instead of a string of misleading errors.
  bool ready = false, exported = false, joined = false;

  // A fatal assertion leaves only the function it stands in, hence the ASSERT_NO_FATAL_FAILURE
  // wrappers. Any early return leaves `ready` false. Only Alice's program starts here; the tests
  // start the other two when they need them.
  void set_up() {
    for (CoreSide* side : {&one, &two}) ASSERT_NO_FATAL_FAILURE(side->open());
    auto id = one.admin->create_identity(alice.name);
    ASSERT_TRUE(id.ok()) << id.error().display();
    alice.uid = id->uid;
    id = two.admin->create_identity(stranger.name);
    ASSERT_TRUE(id.ok()) << id.error().display();
    stranger.uid = id->uid;
    ASSERT_NO_FATAL_FAILURE(register_app(*one.admin, alice, one.core->socket_path()));
    ASSERT_NO_FATAL_FAILURE(start_app(alice));
    ready = true;
  }

  // Drops each page before stopping the program it talks to. A user whose program was never
  // started has no `proc`.
  ~World() {
    for (User* u : {&alice, &stranger, &renewed}) {
      u->page.reset();
      if (u->proc) u->proc->stop();
    }
  }

  // The answer covers the documents; the files follow in a later signal, which files_restored
  // waits for. A refused restore records a failure and gives null, so this does not suit a test
  // that expects a refusal.
  CborValue restore(User& user, const fs::path& file, const std::string& words) {
    auto answer = user.page->call("backup.restore", CborValue::array({text(file.string()), text(words)}), kStart);
    EXPECT_TRUE(answer.ok()) << user.name << " backup.restore: " << answer.error().display() << "\n"
                             << user.proc->output();
    return answer.ok() ? std::move(answer).value() : CborValue::null();
  }

  // The end of the file phase of the restore whose answer came after the
  // page's first `from` signals.
  CborValue files_restored(User& user, size_t from) {
    // The predicate copies the first matching signal into `end` and accepts it, so null means none
    // came. Callers must count `from` before they start the restore, or the signal may already lie
    // behind it.
    CborValue end = CborValue::null();
    EXPECT_TRUE(wait_page_signal(
        user, from, "backup.restore.files", [&](const CborValue& m) { return end = m, true; }, kStart))
        << user.proc->output();
    return end;
  }

  // Waits until core 1 lists a join request and accepts it, then until
  // core 2 holds Alice's identity with its private key.
  void join_alice_on_core_two() {
    // Alice's identity names core 1's loopback port, so core 2 can dial it.
    CborValue host = map({{"hostId", bytes(one.hid)},
                          {"transports", CborValue::array({text("sorv://127.0.0.1:" + std::to_string(one.port))})}});
    // Comes before the export below, so the exported identity already carries the address.
    auto updated = one.call("identity.update", {bytes(alice.uid), map({{"hosts", CborValue::array({host})}})});
    ASSERT_TRUE(updated.ok()) << updated.error().display();
    auto enabled = one.call("identity.join.enable", {bytes(alice.uid), map({{"code", text(kJoinCode)}})});
    ASSERT_TRUE(enabled.ok() && enabled->get("code")) << (enabled.ok() ? enabled->debug() : enabled.error().display());
    EXPECT_EQ(*enabled->get("code"), text(kJoinCode));
    auto doc = one.call("identity.export", {bytes(alice.uid)});
    ASSERT_TRUE(doc.ok()) << doc.error().display();
    // The identity is encoded twice: once into the byte string under `data`, then again with the
    // map around it when the request is sent.
    const CborValue cert = map({{"data", bytes(cbor::encode_to_vec(*doc))}});
    const CborValue meta = map({{"type", text("join-identity")}, {"code", text(kJoinCode)}});
    // Sent as the stranger, the user created on core 2 during setup; Alice's identity has yet to
    // arrive there.
    auto sent = two.call("identity.contact.request.send", {bytes(stranger.uid), bytes(cbor::encode_to_vec(cert)),
                                                           bytes(cbor::encode_to_vec(meta))});
    ASSERT_TRUE(sent.ok()) << sent.error().display() << two.core->output();

    // A failed call counts as "not yet", so the poll simply asks again until the time limit.
    auto join_listed = [&] {
      auto listed = one.call("identity.contact.request.list", {});
      if (!listed.ok() || !listed->as_array()) return false;
      for (const auto& r : *listed->as_array())
        if (r.get("kind") && *r.get("kind") == text("join")) return true;
      return false;
    };
    ASSERT_TRUE(eventually(join_listed)) << one.core->output() << two.core->output();
    auto accepted = one.call("identity.contact.request.accept", {bytes(alice.uid), bytes(stranger.uid)});
    ASSERT_TRUE(accepted.ok()) << accepted.error().display();
    auto holds_alice = [&] {
      auto ids = two.call("identity.list", {});
      if (!ids.ok() || !ids->as_array()) return false;
      for (const auto& i : *ids->as_array())
        if (i.get("uid") && *i.get("uid") == bytes(alice.uid) && i.get("privkey") && i.get("privkey")->as_bool() &&
            *i.get("privkey")->as_bool())
          return true;
      return false;
    };
    ASSERT_TRUE(eventually(holds_alice)) << one.core->output() << two.core->output();
  }
};

World* world = nullptr;

// All tests share one World and build on each other in the order they are defined, so a later test
// run by itself fails at its first precondition.
class BackupE2e : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    world = new World();
    world->set_up();
  }
  static void TearDownTestSuite() {
    delete world;
    world = nullptr;
  }
  // Failed assertions in SetUpTestSuite are not relied on to stop the tests; this check keeps each
  // body from running on a half-built World.
  void SetUp() override { ASSERT_TRUE(world && world->ready) << "the setup failed"; }
  World& w() { return *world; }
};

TEST_F(BackupE2e, AliceExportsEverythingButADamagedFile) {
  User& alice = w().alice;
  // The same user stands on both sides: the test wants Pair's call and document helpers, not a
  // second program.
  Pair pair(alice, alice, {});

  // Her own discussions, which she may delete.
  const CborValue comment_rules = map({{"$create", text("any")}, {"*", text("uid")}});
  // The order matters below: the first discussion gets edits and a comment, the second stays as
  // created, the third is deleted.
  for (const char* name : {"Plans", "Recipes", "Old notes"}) {
    const CborValue doc = map({{"name", text(name)},
                               {"members", CborValue::array({map({{"userId", bytes(alice.uid)}, {"role", text("admin")}})})},
                               {"share", map({{"self", CborValue::boolean(true)}})},
                               {"write", map({{"*", text("uid")},
                                              {"$delete", text("uid")},
                                              {"$child", map({{"comment", comment_rules}})}})}});
    w().roots.push_back(
        id_of(pair.call(alice, "document.add", CborValue::array({bytes(alice.uid), text("discussion"), doc}))));
  }
  for (int i = 0; i < 2; ++i)
    pair.call(alice, "document.edit",
              CborValue::array({bytes(alice.uid), bytes(base::ByteView(w().roots[0])),
                                map({{"$set", map({{"description", text("edit " + std::to_string(i))}})}})}));
  // The deleted discussion also stays in `roots`, so its hashes are collected and checked like
  // those of the others.
  w().trashed = w().roots[2];
  pair.call(alice, "document.delete", CborValue::array({bytes(alice.uid), bytes(base::ByteView(w().trashed))}));

  auto ingest = [&](const std::string& name, const base::Bytes& content) {
    const fs::path path = w().out.path() / name;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before `file.ingest` reads it.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
    CborValue record = pair.call(alice, "file.ingest", CborValue::array({text(path.string())}));
    return record.get("hash") && record.get("hash")->as_text() ? *record.get("hash")->as_text() : "";
  };
  base::Bytes content(200000);
  // The period of 251 shares no factor with a power of two, so blocks of such a size do not all
  // begin alike: byte 0 is 0, byte 4096 is 80.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<uint8_t>(i % 251);
  w().big = ingest("big.bin", content);
  ASSERT_EQ(w().big.size(), 64u);
  ASSERT_EQ(ingest("empty.bin", {}).size(), 64u);

  // The third file, attached to a comment; then one bit of its container
  // on disk flips, so the export cannot read it.
  const fs::path blobs = alice.proc->state() / "files";
  // Listed before the third ingest, so that the one name added afterwards is that file's
  // container.
  const auto before = regular_files(blobs);
  w().damaged = ingest("attached.bin", base::Bytes(5000, 0x5a));
  ASSERT_EQ(w().damaged.size(), 64u);
  std::vector<std::string> added;
  std::ranges::set_difference(regular_files(blobs), before, std::back_inserter(added));
  ASSERT_EQ(added.size(), 1u);
  CborValue comment = pair.message_doc(w().roots[0], "the attachment");
  // The comment refers to the file by its 32 raw bytes, not the 64 hex digits. The restore on B
  // depends on this reference: the file is absent there and has to turn up in `transfer.list`.
  comment.as_map()->emplace_back(
      text("files"), CborValue::array({map({{"hash", bytes(*base::from_hex(w().damaged))},
                                            {"name", text("attached.bin")},
                                            {"type", text("application/octet-stream")}})}));
  pair.call(alice, "document.add", CborValue::array({bytes(alice.uid), text("comment"), comment}));
  {
    // Opening for both reading and writing keeps the existing content, and the enclosing block
    // closes the stream before the export reads the container.
    std::fstream f(blobs / added[0], std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(0, std::ios::end);
    const std::streamoff middle = f.tellg() / 2;
    char c = 0;
    f.seekg(middle);
    f.read(&c, 1);
    c = static_cast<char>(c ^ 0x01);
    // Reading moved the position one byte on, and a file stream needs a seek between a read and a
    // write anyway.
    f.seekp(middle);
    f.write(&c, 1);
    ASSERT_TRUE(f.good());
  }

  // Taken after the last write, so the comment is included.
  for (const auto& root : w().roots) w().edit_hashes.merge(pair.tree_hashes(alice, root));
  ASSERT_FALSE(w().edit_hashes.empty());

  const CborValue shown = pair.call(alice, "backup.setup", CborValue::array());
  const CborValue* words = shown.get("words");
  ASSERT_TRUE(words && words->as_array() && words->as_array()->size() == 12) << shown.debug();
  CborValue::Array pairs;
  // Positions count from 0, so these are the third, seventh and tenth words.
  for (uint64_t position : {2, 6, 9})
    pairs.push_back(CborValue::array({CborValue::uinteger(position), (*words->as_array())[position]}));
  EXPECT_EQ(pair.call(alice, "backup.confirm", CborValue::array({CborValue::array(pairs)})).debug(),
            map({{"ready", CborValue::boolean(true)}}).debug());
  for (const auto& word : *words->as_array()) w().phrase += (w().phrase.empty() ? "" : " ") + *word.as_text();

  w().backup = w().out.path() / "alice.sbk";
  const CborValue answer = pair.call(alice, "backup.export", CborValue::array({text(w().backup.string())}));
  // The yardstick for the later tests: C must reject exactly this many records, and B must accept
  // or already hold as many.
  w().ds = u64(answer, "ds");
  EXPECT_GT(w().ds, 0u) << answer.debug();
  // big.bin and empty.bin, 200000 + 0 bytes. The damaged file is in neither figure and appears
  // under `leftOut` instead.
  EXPECT_EQ(u64(answer, "files"), 2u);
  EXPECT_EQ(u64(answer, "fileBytes"), 200000u);
  ASSERT_TRUE(answer.get("leftOut")) << answer.debug();
  EXPECT_EQ(answer.get("leftOut")->debug(), CborValue::array({text(w().damaged)}).debug());

  // Its progress: the documents, then the files, the last report of each
  // phase coming before the answer.
  std::vector<std::string> phases;
  EXPECT_TRUE(alice.page->wait_signal([](const CborValue& s) { return export_phase(s) == "files"; }));
  // Repeated reports of one phase collapse into one entry, while a return to an earlier phase
  // would add a third and fail the comparison.
  for (const auto& s : alice.page->signals())
    if (auto p = export_phase(s); !p.empty() && (phases.empty() || phases.back() != p)) phases.push_back(p);
  EXPECT_EQ(phases, (std::vector<std::string>{"documents", "files"}));

  std::ifstream in(w().backup, std::ios::binary);
  const base::Bytes file{std::istreambuf_iterator<char>(in), {}};
  ASSERT_GE(file.size(), 6u);
  EXPECT_EQ(std::string(file.begin(), file.begin() + 4), "SBK1");
  EXPECT_EQ(file[4], 1);
  EXPECT_EQ(file[5], 16);
  EXPECT_FALSE(fs::exists(w().out.path() / "alice.sbk.partial"));

  // The cursor its Meta record holds, as the format's reader reads it.
  auto entropy = kek::parse_recovery_phrase(w().phrase);
  ASSERT_TRUE(entropy);
  auto opened = backup::open_for_restore(std::make_unique<backup::MemorySource>(file), *entropy, "Quorin");
  ASSERT_TRUE(opened.ok()) << opened.error();
  w().as_of = opened->meta().cursor;
  EXPECT_GT(w().as_of, 0u);

  // With A stopped, her first program can no longer supply anything to the restores that follow.
  stop_app(alice);
  w().exported = true;
}

TEST_F(BackupE2e, ACoreThatNeverSawAliceRefusesHerDocumentsAndKeepsHerFiles) {
  ASSERT_TRUE(w().exported);
  User& c = w().stranger;
  ASSERT_NO_FATAL_FAILURE(register_app(*w().two.admin, c, w().two.core->socket_path()));
  ASSERT_NO_FATAL_FAILURE(start_app(c));
  // Both marks are taken before the restore, so only the output and signals that follow are
  // examined.
  const size_t mark = c.proc->output().size();
  const size_t seen = c.page->signals().size();

  const CborValue answer = w().restore(c, w().backup, w().phrase);
  EXPECT_EQ(u64(answer, "accepted"), 0u) << answer.debug();
  EXPECT_EQ(u64(answer, "rejected"), w().ds) << answer.debug();
  ASSERT_TRUE(answer.get("unknownSigners")) << answer.debug();
  EXPECT_EQ(answer.get("unknownSigners")->debug(), CborValue::array({text(w().alice.hex())}).debug());
  // Both files come back although every document was refused: the file phase does not hinge on the
  // documents.
  EXPECT_EQ(w().files_restored(c, seen).debug(), files_end(2, 0, 0).debug());

  std::vector<std::string> refused;
  for (auto& l : c.proc->lines(mark))
    if (l.rfind("[backup] restore: ", 0) == 0) refused.push_back(std::move(l));
  // All refusals share one line. With 7 records it would begin "[backup] restore: 7 records
  // refused, e.g. [".
  ASSERT_EQ(refused.size(), 1u) << c.proc->output().substr(mark);
  EXPECT_EQ(refused[0].rfind("[backup] restore: " + std::to_string(w().ds) + " records refused, e.g. [", 0), 0u)
      << refused[0];
  stop_app(c);
}

TEST_F(BackupE2e, HerNewMachineRestoresItWhole) {
  ASSERT_TRUE(w().exported);
  ASSERT_NO_FATAL_FAILURE(w().join_alice_on_core_two());
  User& b = w().renewed;
  // The same uid as on core 1, which is why the join has to succeed before this program is
  // registered.
  b.uid = w().alice.uid;
  ASSERT_NO_FATAL_FAILURE(register_app(*w().two.admin, b, w().two.core->socket_path()));
  ASSERT_NO_FATAL_FAILURE(start_app(b));
  // Set before the restore is checked, since the later tests need B running on the joined core.
  w().joined = true;
  Pair pair(b, b, {});

  size_t seen = b.page->signals().size();
  const CborValue answer = w().restore(b, w().backup, w().phrase);
  EXPECT_EQ(u64(answer, "asOf"), w().as_of) << answer.debug();
  EXPECT_EQ(u64(answer, "documents"), w().ds) << answer.debug();
  EXPECT_EQ(u64(answer, "files"), 2u) << answer.debug();
  EXPECT_EQ(u64(answer, "fileBytes"), 200000u) << answer.debug();
  // Only the sum is fixed: of 10 records, 10 accepted will do, and so will 9 accepted and 1
  // duplicate.
  EXPECT_EQ(u64(answer, "accepted") + u64(answer, "duplicate"), w().ds) << answer.debug();
  EXPECT_EQ(u64(answer, "rejected"), 0u) << answer.debug();
  ASSERT_TRUE(answer.get("unknownSigners")) << answer.debug();
  EXPECT_EQ(answer.get("unknownSigners")->debug(), CborValue::array().debug());
  EXPECT_EQ(w().files_restored(b, seen).debug(), files_end(2, 0, 0).debug());

  // The file the backup left out is queued by the scan that follows.
  CborValue queued = CborValue::null();
  // Polled because the scan runs on its own after the file phase. The latest list is kept for the
  // failure message.
  EXPECT_TRUE(eventually([&] {
    auto listed = b.page->call("transfer.list");
    return listed.ok() && (queued = std::move(listed).value()).get(w().damaged);
  })) << queued.debug() << "\n"
      << b.proc->output();

  std::set<std::string> held;
  for (const auto& root : w().roots) held.merge(pair.tree_hashes(b, root));
  // B may hold more than this; only a missing hash is a failure.
  for (const auto& h : w().edit_hashes) EXPECT_TRUE(held.count(h)) << h;

  const CborValue trash = pair.call(b, "trash.list", CborValue::array());
  ASSERT_TRUE(trash.as_array()) << trash.debug();
  EXPECT_TRUE(std::ranges::any_of(*trash.as_array(), [&](const CborValue& t) {
    return t.get("hash") && *t.get("hash") == bytes(base::ByteView(w().trashed));
  })) << trash.debug();

  const CborValue file = pair.call(b, "file", CborValue::array({text(w().big)}));
  ASSERT_TRUE(file.get("content")) << file.debug();
  EXPECT_EQ(*file.get("content"), CborValue::boolean(true));
  EXPECT_EQ(u64(file, "size"), 200000u);

  // B has called neither `backup.setup` nor `backup.confirm`, so the restore alone must have
  // brought both flags to true.
  EXPECT_EQ(pair.call(b, "backup.status", CborValue::array()).debug(),
            map({{"recovery", CborValue::boolean(true)}, {"ready", CborValue::boolean(true)}}).debug());

  // Her new machine's own backups open with the same words.
  const fs::path own = w().out.path() / "renewed.sbk";
  const CborValue exported = pair.call(b, "backup.export", CborValue::array({text(own.string())}));
  ASSERT_TRUE(exported.get("ds")) << exported.debug();
  // Counted afresh, or the wait below would match the signal of the first restore at once.
  seen = b.page->signals().size();
  EXPECT_EQ(u64(w().restore(b, own, w().phrase), "accepted"), 0u);
  // Waits out the file phase so that it does not run on into the next test's restore.
  w().files_restored(b, seen);
}

TEST_F(BackupE2e, TheSameRestoreAgainFindsEverythingHeld) {
  ASSERT_TRUE(w().joined);
  User& b = w().renewed;
  const size_t seen = b.page->signals().size();
  const CborValue answer = w().restore(b, w().backup, w().phrase);
  EXPECT_EQ(u64(answer, "accepted"), 0u) << answer.debug();
  EXPECT_EQ(u64(answer, "duplicate"), w().ds) << answer.debug();
  // The reverse of the first restore's (2, 0, 0): both files are found in place and none is
  // written.
  EXPECT_EQ(w().files_restored(b, seen).debug(), files_end(0, 2, 0).debug());
}

TEST_F(BackupE2e, OtherWordsDoNotOpenItAndChangeNothing) {
  ASSERT_TRUE(w().joined);
  User& b = w().renewed;
  Pair pair(b, b, {});
  // Puts the trash, the backup status and every document hash into one text, so a change in any of
  // them shows in a single comparison.
  auto state = [&] {
    std::string s = pair.call(b, "trash.list", CborValue::array()).debug();
    s += pair.call(b, "backup.status", CborValue::array()).debug();
    for (const auto& root : w().roots)
      for (const auto& h : pair.tree_hashes(b, root)) s += " " + h;
    return s;
  };
  const std::string before = state();
  // Calls the page directly, because World::restore would record the expected refusal as a
  // failure.
  auto answer = b.page->call("backup.restore", CborValue::array({text(w().backup.string()), text(kOtherWords)}), kStart);
  ASSERT_FALSE(answer.ok()) << answer->debug();
  EXPECT_EQ(answer.error().code, 400);
  EXPECT_EQ(answer.error().text, backup::kWrongWords);
  EXPECT_EQ(state(), before);
}

}  // namespace
}  // namespace sync_e2e
